// The batch route: off until turned on, all or nothing, each request under its collection's rules.
#include "ormund/apis/settings.h"
#include "tests/ormund/apis/fixture.h"

namespace ormund::apis::testing {
namespace {

class BatchTest : public EngineApiFixture {
 protected:
  // Batch requests stay refused until this setting is on.
  void enable(const std::string& su) {
    ASSERT_EQ(Do("PATCH", "/api/settings", R"({"batch":{"enabled":true}})", su).status, 200);
  }
  // Returns -1 when the count fails, so a failed count cannot pass as 0.
  int64_t count(const std::string& collection) {
    auto n = app_->Records().CountRecords(collection, "");
    return n.ok() ? *n : -1;
  }
  // One sub-request in the shape the batch route reads: a method, a url and a body.
  static Json createLink(int i) {
    return {{"method", "POST"}, {"url", "/api/collections/links/records"},
            {"body", {{"initial_url", "https://example.com/" + std::to_string(i)}}}};
  }
};

// Every test in the suite runs once for each engine.
INSTANTIATE_TEST_SUITE_P(Engines, BatchTest, testing_util::kBothEngines, testing_util::EngineName);

TEST_P(BatchTest, DisabledUntilTurnedOn) {
  const std::string su = SuperuserToken();
  Json batch = {{"requests", {createLink(1)}}};
  auto off = Do("POST", "/api/batch", batch.dump(), su);
  // Refused even for a superuser while the setting is off, and nothing is written.
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(J(off)["message"], "Batch requests are not allowed.");
  EXPECT_EQ(count("links"), 0);
  enable(su);
  // Once the setting is on, the batch is sent without a token; the link creation passes under the
  // links collection's own rules.
  auto on = Do("POST", "/api/batch", batch.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  // The reply is an array holding one status and body per sub-request, in order.
  EXPECT_EQ(J(on)[0]["status"], 200);
  EXPECT_EQ(J(on)[0]["body"]["initial_url"], "https://example.com/1");
  EXPECT_EQ(count("links"), 1);
}

TEST_P(BatchTest, OneBadRequestOfFiftyWritesNothing) {
  const std::string su = SuperuserToken();
  enable(su);
  Json reqs = Json::array();
  for (int i = 0; i < 50; i++) reqs.push_back(createLink(i));
  // One bad URL in the middle; the whole batch must roll back.
  reqs[37]["body"]["initial_url"] = "not a url";
  auto r = Do("POST", "/api/batch", Json{{"requests", reqs}}.dump());
  ASSERT_EQ(r.status, 400) << r.body;
  Json j = J(r);
  EXPECT_EQ(j["message"], "Batch transaction failed.");
  // Only the failing request is reported, keyed by its index as a string.
  ASSERT_EQ(j["data"]["requests"].size(), 1u);
  EXPECT_EQ(j["data"]["requests"]["37"]["code"], "batch_request_failed");
  EXPECT_EQ(j["data"]["requests"]["37"]["response"]["message"], "Failed to create record.");
  EXPECT_TRUE(j["data"]["requests"]["37"]["response"]["data"].contains("initial_url"));
  // Zero proves that the 37 earlier creates were rolled back too.
  EXPECT_EQ(count("links"), 0);

  reqs[37]["body"]["initial_url"] = "https://example.com/fixed";
  auto ok = Do("POST", "/api/batch", Json{{"requests", reqs}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(J(ok).size(), 50u);
  EXPECT_EQ(count("links"), 50);
}

TEST_P(BatchTest, RulesPerRequest) {
  const std::string su = SuperuserToken();
  enable(su);
  // The first request is allowed to anyone; the second is allowed only to a superuser.
  Json reqs = {createLink(1),
               {{"method", "POST"}, {"url", "/api/collections/fetcher_router/records"},
                {"body", {{"domain", "*"}, {"fetcher", "direct_access"}}}}};
  auto anon = Do("POST", "/api/batch", Json{{"requests", reqs}}.dump());
  ASSERT_EQ(anon.status, 400) << anon.body;
  // The second request's refusal fails the batch, so the first, allowed link is not kept either.
  EXPECT_EQ(J(anon)["data"]["requests"]["1"]["response"]["status"], 403);
  EXPECT_EQ(J(anon)["data"]["requests"]["1"]["response"]["message"], "Only superusers can perform this action.");
  EXPECT_EQ(count("links"), 0);
  EXPECT_EQ(count("fetcher_router"), 0);

  // The same batch with a superuser token passes both requests.
  auto asSu = Do("POST", "/api/batch", Json{{"requests", reqs}}.dump(), su);
  ASSERT_EQ(asSu.status, 200) << asSu.body;
  EXPECT_EQ(count("fetcher_router"), 1);
}

TEST_P(BatchTest, UpdateUpsertDeleteAndLimits) {
  const std::string su = SuperuserToken();
  enable(su);
  auto first = J(Do("POST", "/api/collections/links/records", R"({"initial_url":"https://a.example/"})"));
  const std::string id = first["id"];
  // The four steps run in order on one record and see each other's writes; the second PUT, with an
  // unknown id, creates a record with that id.
  Json reqs = {
      {{"method", "PATCH"}, {"url", "/api/collections/links/records/" + id}, {"body", {{"status", "pending"}}}},
      {{"method", "PUT"}, {"url", "/api/collections/links/records"},
       {"body", {{"id", id}, {"error_message", "upserted"}}}},
      {{"method", "PUT"}, {"url", "/api/collections/links/records"},
       {"body", {{"id", "newrecord000001"}, {"initial_url", "https://b.example/"}}}},
      {{"method", "DELETE"}, {"url", "/api/collections/links/records/" + id}},
  };
  auto r = Do("POST", "/api/batch", Json{{"requests", reqs}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = J(r);
  EXPECT_EQ(j[0]["body"]["status"], "pending");
  EXPECT_EQ(j[1]["body"]["error_message"], "upserted");
  EXPECT_EQ(j[1]["body"]["status"], "pending");  // an update: the earlier change is seen
  EXPECT_EQ(j[2]["body"]["id"], "newrecord000001");
  EXPECT_EQ(j[3]["status"], 204);
  EXPECT_TRUE(j[3]["body"].is_null());
  // The first record was deleted inside the batch; only the upserted new one remains.
  EXPECT_EQ(count("links"), 1);

  struct Case {
    const char* name;
    Json body;
    const char* field;
  } cases[] = {
      {"not a records route", {{"requests", {{{"method", "GET"}, {"url", "/api/collections/links/records"}}}}}, "0"},
      {"no requests", {{"requests", Json::array()}}, ""},
      {"method not a text", {{"requests", {{{"method", 1}, {"url", "/api/collections/links/records"}}}}}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Do("POST", "/api/batch", c.body.dump());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(J(bad)["message"], "Failed to read the submitted batch data.");
    // An empty field means the error concerns the batch as a whole, so there is no index to check.
    if (*c.field) {
      EXPECT_TRUE(J(bad)["data"]["requests"].contains(c.field)) << bad.body;
    }
  }
  // A batch of three against a limit of two is refused as a whole by a length check.
  ASSERT_EQ(Do("PATCH", "/api/settings", R"({"batch":{"maxRequests":2}})", su).status, 200);
  auto tooMany = Do("POST", "/api/batch", Json{{"requests", {createLink(1), createLink(2), createLink(3)}}}.dump());
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(J(tooMany)["data"]["requests"]["code"], "validation_length_too_long");
  ASSERT_EQ(Do("PATCH", "/api/settings", R"({"batch":{"maxBodySize":100}})", su).status, 200);
  // A body over maxBodySize gives 413, and nothing is written, as the count below shows.
  EXPECT_EQ(Do("POST", "/api/batch", Json{{"requests", {createLink(1), createLink(2)}}}.dump()).status, 413);
  EXPECT_EQ(count("links"), 1);
}

}  // namespace
}  // namespace ormund::apis::testing

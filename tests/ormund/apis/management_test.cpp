// The superuser routes: collections (with automigrate), logs and settings.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ormund/apis/settings.h"
#include "ormund/log/logger.h"
#include "ormund/migrations/command.h"
#include "ormund/query/dialect/dialect.h"
#include "tests/ormund/apis/fixture.h"

namespace ormund::apis::testing {
namespace {

// Every TEST_P below runs twice, once per engine.
class ManagementTest : public EngineApiFixture {};
INSTANTIATE_TEST_SUITE_P(Engines, ManagementTest, testing_util::kBothEngines, testing_util::EngineName);

// Each management route is tried three ways: no token gives 401, the token of an ordinary users
// account gives 403, and the superuser's token gives 200.
TEST_P(ManagementTest, OnlySuperusers) {
  auto user = CreateAccount("users", "u@example.com", "password123");
  auto userToken = auth::NewAuthToken(*app_, user);
  ASSERT_TRUE(userToken.ok());
  for (const char* path : {"/api/collections", "/api/collections/links", "/api/logs", "/api/logs/stats",
                           "/api/settings"}) {
    SCOPED_TRACE(path);
    auto anon = Do("GET", path);
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(J(anon)["message"], "The request requires valid superuser authorization token.");
    auto other = Do("GET", path, "", *userToken);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(J(other)["message"], "The authorized record is not allowed to perform this action.");
    EXPECT_EQ(Do("GET", path, "", SuperuserToken()).status, 200);
  }
}

TEST_P(ManagementTest, CollectionsWithAutomigrate) {
  const std::string su = SuperuserToken();
  const std::string dir = dir_.Join("migrations");
  CLI::App root;
  // Registered with this directory and automigrate set, so every collection change made through
  // the API writes a migration file into dir; the file counts below depend on it.
  ASSERT_THAT(migrations::RegisterCommand(*app_, root, {dir, true}), testing_util::IsOk());

  // The filter is type='auth' URL-encoded; the two auth collections sort as _superusers before
  // users, since '_' sorts before 'u'.
  auto list = J(Do("GET", "/api/collections?filter=" + std::string("type%3D%27auth%27") + "&sort=name", "", su));
  ASSERT_EQ(list["totalItems"], 2);
  EXPECT_EQ(list["items"][0]["name"], "_superusers");
  // Token secrets are never shown.
  EXPECT_EQ(list["items"][0]["options"]["authToken"]["secret"], "");
  EXPECT_EQ(list["items"][0]["options"]["authToken"]["duration"], 86400);

  auto created = Do("POST", "/api/collections",
                    R"({"name":"latest","type":"base","listRule":"","fields":[{"name":"title","type":"text"}]})", su);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = J(created)["id"];
  // The same name again is refused; the count of exactly one created file below shows it wrote no
  // migration either.
  auto dup = Do("POST", "/api/collections", R"({"name":"latest","type":"base"})", su);
  EXPECT_EQ(dup.status, 400);

  // The new collection takes records at once.
  auto rec = Do("POST", "/api/collections/latest/records", R"({"title":"x"})", su);
  ASSERT_EQ(rec.status, 200) << rec.body;

  auto updated = Do("PATCH", "/api/collections/latest",
                    R"({"listRule":"","viewRule":"","createRule":"","updateRule":"","deleteRule":""})", su);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(J(updated)["viewRule"], "");
  EXPECT_EQ(J(Do("GET", "/api/collections/" + id, "", su))["name"], "latest");

  // Updating an account collection with blanked secrets keeps the stored ones.
  auto before = app_->Records().FindCollection("_superusers");
  // Sends back exactly what GET returned, where the secret is blank, as the update body.
  auto su2 = Do("PATCH", "/api/collections/_superusers",
                J(Do("GET", "/api/collections/_superusers", "", su)).dump(), su);
  ASSERT_EQ(su2.status, 200) << su2.body;
  auto after = app_->Records().FindCollection("_superusers");
  EXPECT_EQ(Json::parse(before->options)["authToken"]["secret"], Json::parse(after->options)["authToken"]["secret"]);
  EXPECT_EQ(Do("GET", "/api/collections/fetcher_router/records", "", su).status, 200);  // the token still works

  // Truncate empties the collection and leaves it in place; deleting it afterwards makes GET
  // answer 404.
  EXPECT_EQ(Do("DELETE", "/api/collections/latest/truncate", "", su).status, 204);
  EXPECT_EQ(J(Do("GET", "/api/collections/latest/records", "", su))["totalItems"], 0);
  EXPECT_EQ(Do("DELETE", "/api/collections/latest", "", su).status, 204);
  EXPECT_EQ(Do("GET", "/api/collections/latest", "", su).status, 404);

  // One migration file per change, each recorded as applied.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename());
  // Sorted so the per-file failure messages below come in a stable order.
  std::sort(files.begin(), files.end());
  int createdN = 0, updatedN = 0, deletedN = 0;
  for (const auto& f : files) {
    // Each name matches at most one pattern; the file for the _superusers update carries no
    // "latest" and is not counted.
    createdN += f.find("_created_latest_.cpp") != std::string::npos;
    updatedN += f.find("_updated_latest_.cpp") != std::string::npos;
    deletedN += f.find("_deleted_latest_.cpp") != std::string::npos;
  }
  EXPECT_EQ(createdN, 1);
  EXPECT_EQ(updatedN, 1);
  EXPECT_EQ(deletedN, 1);
  int rows = 0;
  // Read runs the query on one connection of the data database; three rows naming latest mean each
  // generated file was also recorded as applied.
  ASSERT_THAT(app_->DataDB().Read([&](db::Conn& c) -> Error {
    auto st = c.Prepare("SELECT COUNT(*) FROM _migrations WHERE file LIKE '%latest%'");
    if (!st.ok()) return st.error();
    auto r = st->Step();
    if (!r.ok()) return r.error();
    rows = static_cast<int>(st->ColumnInt(0));
    return Error();
  }), testing_util::IsOk());
  EXPECT_EQ(rows, 3);
  // No secret reaches a migration file.
  for (const auto& f : files) {
    std::ifstream in(dir + "/" + f);
    std::stringstream ss;
    ss << in.rdbuf();
    // The secret as stored after the update; it must appear in none of the files, the one for the
    // _superusers update included.
    const std::string secret = Json::parse(after->options)["authToken"]["secret"];
    EXPECT_EQ(ss.str().find(secret), std::string::npos) << f;
  }
}

TEST_P(ManagementTest, Logs) {
  const std::string su = SuperuserToken();
  // Tagged data.type "test" so the filters below skip any other lines the app logs; Flush makes
  // them visible to the HTTP queries.
  app_->Logger().Info("first entry", {{"type", "test"}, {"n", 1}});
  app_->Logger().Warn("second entry", {{"type", "test"}, {"n", 2}});
  ASSERT_THAT(app_->Logger().Flush(), testing_util::IsOk());

  // Decoded: filter data.type='test', sorted by created ascending, so item 0 is the Info entry and
  // item 1 the Warn one.
  auto list = J(Do("GET", "/api/logs?filter=" + std::string("data.type%3D%27test%27") + "&sort=created", "", su));
  ASSERT_EQ(list["totalItems"], 2) << list.dump();
  EXPECT_EQ(list["items"][0]["message"], "first entry");
  EXPECT_EQ(list["items"][1]["level"], 4);
  EXPECT_EQ(list["items"][1]["data"]["n"], 2);
  const std::string id = list["items"][0]["id"];
  EXPECT_EQ(J(Do("GET", "/api/logs/" + id, "", su))["message"], "first entry");
  EXPECT_EQ(Do("GET", "/api/logs/nothing", "", su).status, 404);
  // Decoded: level>0 && data.type='test'; only the Warn entry passes.
  auto warn = J(Do("GET", "/api/logs?filter=level%3E0%20%26%26%20data.type%3D%27test%27", "", su));
  EXPECT_EQ(warn["totalItems"], 1);

  // Stats count matching entries per hour; both entries land in one hour with total 2.
  auto stats = J(Do("GET", "/api/logs/stats?filter=data.type%3D%27test%27", "", su));
  ASSERT_EQ(stats.size(), 1u) << stats.dump();
  EXPECT_EQ(stats[0]["total"], 2);
  const std::string date = stats[0]["date"];
  // The date is cut to the hour: from index 13, just past "YYYY-MM-DD HH", only ":00:00.000Z"
  // remains.
  EXPECT_EQ(date.substr(13), ":00:00.000Z");
  // Counts per hour, in hour order, whatever order the rows were stored in.
  ASSERT_THAT(app_->AuxDB().Write([](db::Tx& tx) {
    // Inserted straight into the aux database, out of time order: the 10:15 and 10:00 rows share
    // one hour and give total 2, 09:59:59.999 falls in the 09:00 hour, and the midnight row starts
    // an hour of its own.
    return tx.Exec(
        "INSERT INTO _logs (id, level, message, data, created) VALUES "
        "('hours000000001', 0, 'h', '{\"type\":\"hours\"}', '2026-01-01 10:15:00.000Z'),"
        "('hours000000002', 0, 'h', '{\"type\":\"hours\"}', '2026-01-02 00:00:00.000Z'),"
        "('hours000000003', 0, 'h', '{\"type\":\"hours\"}', '2026-01-01 09:59:59.999Z'),"
        "('hours000000004', 0, 'h', '{\"type\":\"hours\"}', '2026-01-01 10:00:00.000Z')");
  }), testing_util::IsOk());
  EXPECT_EQ(J(Do("GET", "/api/logs/stats?filter=data.type%3D%27hours%27", "", su)),
            nlohmann::json::parse(R"([{"date":"2026-01-01 09:00:00.000Z","total":1},)"
                                  R"({"date":"2026-01-01 10:00:00.000Z","total":2},)"
                                  R"({"date":"2026-01-02 00:00:00.000Z","total":1}])"));
  // An unknown field in the filter is a 400, not an empty list.
  EXPECT_EQ(Do("GET", "/api/logs?filter=nope%3D1", "", su).status, 400);

  // Sorts that no index serves page over the keys; every page is what sorting whole rows gives,
  // ties in the order the entries were written.
  for (int i = 0; i < 9; i++) app_->Logger().Info(i % 3 ? "tie b" : "tie a", {{"type", "tie"}, {"n", i % 2}});
  ASSERT_THAT(app_->Logger().Flush(), testing_util::IsOk());
  // Each case pairs the API sort with the same order written for SQL.
  struct Case {
    const char* sort;
    bool byN;         // sorted first by data.n
    const char* dir;  // of the first key
    const char* rest;
  } cases[] = {{"-message", false, " DESC", ""}, {"data.n,message", true, "", ", message"},
               {"-data.n", true, " DESC", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    std::vector<std::string> whole;
    ASSERT_THAT(app_->AuxDB().Read([&](db::Conn& conn) -> Error {
      // The same order as SQL, ties in the order the entries were written.
      const query::Dialect& d = query::DialectOf(conn);
      // JsonExtract takes its path as a bound parameter: the one in WHERE is parameter 1, bound to
      // type, and the one in ORDER BY, in the byN cases, is parameter 2, bound to n; RowId last
      // breaks ties by write order.
      const std::string first = c.byN ? d.JsonExtract("data") : std::string("message");
      auto st = conn.Prepare("SELECT id FROM _logs WHERE " + d.JsonExtract("data") + " = 'tie' ORDER BY " + first +
                             c.dir + c.rest + ", " + d.RowId("_logs"));
      if (!st.ok()) return st.error();
      st->BindText(1, d.JsonPath({query::JsonPathStep{"type"}}));
      if (c.byN) st->BindText(2, d.JsonPath({query::JsonPathStep{"n"}}));
      while (true) {
        auto row = st->Step();
        if (!row.ok()) return row.error();
        if (!*row) return Error();
        whole.emplace_back(st->ColumnText(0));
      }
    }), testing_util::IsOk());
    std::vector<std::string> got;
    // Nine entries at two per page fill pages 1 to 4 and leave one for page 5 (2+2+2+2+1); the
    // joined pages must equal the SQL order, so no entry is lost or repeated at a page boundary.
    for (int page = 1; page <= 5; page++) {
      auto r = J(Do("GET", "/api/logs?perPage=2&page=" + std::to_string(page) + "&sort=" + c.sort +
                               "&filter=data.type%3D%27tie%27", "", su));
      EXPECT_EQ(r["totalItems"], 9);
      for (const auto& item : r["items"]) got.push_back(item["id"]);
    }
    EXPECT_EQ(got, whole);
  }
}

TEST_P(ManagementTest, Settings) {
  const std::string su = SuperuserToken();
  auto got = J(Do("GET", "/api/settings", "", su));
  // The defaults of a fresh app.
  EXPECT_EQ(got["logs"]["maxDays"], 5);
  EXPECT_EQ(got["tokens"]["superuserAuthDuration"], 86400);
  EXPECT_EQ(got["rateLimits"]["enabled"], false);

  // Two invalid members in one request: both are reported, and neither change is applied.
  auto bad = Do("PATCH", "/api/settings", R"({"logs":{"maxDays":-1},"rateLimits":{"rules":[{"label":""}]}})", su);
  ASSERT_EQ(bad.status, 400);
  Json b = J(bad);
  EXPECT_EQ(b["message"], "An error occurred while validating the submitted data.");
  EXPECT_EQ(b["data"]["logs"]["maxDays"]["code"], "validation_out_of_range");
  // Errors inside an array are keyed by the element's index as a string.
  EXPECT_EQ(b["data"]["rateLimits"]["rules"]["0"]["label"]["code"], "validation_required");
  EXPECT_EQ(app_->Settings().Get()->logs.maxDays, 5);  // unchanged

  // A partial update: members not sent keep their values, as minLevel shows.
  auto ok = Do("PATCH", "/api/settings",
               R"({"logs":{"maxDays":7,"logAuthId":true},"trustedProxy":{"headers":["X-Real-IP"]},
                   "rateLimits":{"enabled":true,"rules":[{"label":"/api/","maxRequests":1000,"duration":10}]}})",
               su);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(J(ok)["logs"]["maxDays"], 7);
  EXPECT_EQ(J(ok)["logs"]["minLevel"], 0);  // untouched members stay
  auto s = app_->Settings().Get();
  EXPECT_EQ(s->logs.maxDays, 7);
  EXPECT_TRUE(s->logs.logAuthId);
  ASSERT_EQ(s->rateLimits.rules.size(), 1u);
  // The body's duration is stored as durationSeconds.
  EXPECT_EQ(s->rateLimits.rules[0].durationSeconds, 10);

  // Stored: a fresh load gives them back.
  app_->Settings().Set(settings::Settings{});
  ASSERT_THAT(LoadSettings(*app_), testing_util::IsOk());
  EXPECT_EQ(app_->Settings().Get()->logs.maxDays, 7);
  EXPECT_EQ(app_->Settings().Get()->trustedProxy.headers, std::vector<std::string>{"X-Real-IP"});
}

}  // namespace
}  // namespace ormund::apis::testing

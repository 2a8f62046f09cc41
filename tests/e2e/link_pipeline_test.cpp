// The link pipeline through the real binary: links created over the records API, walked with the
// phase endpoints against an origin server on loopback, pages checked on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/testing/postgres.h"
#include "tests/testing/origin_server.h"
#include "tests/testing/collections.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_util::OriginServer;

// Drives the link pipeline through the running binary for each database engine. The origin reply
// function maps request paths on a loopback origin to canned replies, each path standing for one
// kind of outcome. The fixture creates a superuser, starts the server, signs in and writes a
// catch-all route before any test runs; tests then create links over the records API and call the
// phase endpoints. Each link needs two advances in order: the first routes it to a fetch phase,
// the second fetches and stores the page or fails it. Results are checked in the JSON replies, the
// data database and the storage directory.
std::string originReply(const OriginServer::Request& r) {
  const std::string& t = r.target;
  if (t == "/page") return OriginServer::Reply(200, "<html>the page</html>");
  if (t == "/404") return OriginServer::Reply(404, "missing");
  // An empty reply makes the origin accept the connection and never answer; the fetch timeout test
  // relies on this.
  if (t == "/silent") return std::string();  // accepts, never answers
  if (t == "/204") return OriginServer::Reply(204, "");
  if (t == "/empty") return OriginServer::Reply(200, "");
  // Exactly 5242880 bytes, the size limit named in the "/over" error; one byte more on the next
  // path is refused.
  if (t == "/exact") return OriginServer::Reply(200, std::string(5242880, 'a'));
  if (t == "/over") return OriginServer::Reply(200, std::string(5242881, 'a'));
  if (t == "/gzip") {
    return OriginServer::Reply(200, testing_util::Gzip("<html>zipped</html>"), {"Content-Encoding: gzip"});
  }
  // "/r/N" redirects to "/r/N-1" until N is 0, so "/r/9" takes nine redirects to reach the body
  // and "/r/10" ten; the tests expect the first to succeed and the second to fail.
  if (t.rfind("/r/", 0) == 0) {
    int n = std::stoi(t.substr(3));
    if (n == 0) return OriginServer::Reply(200, "after redirects");
    return OriginServer::Reply(302, "", {"Location: /r/" + std::to_string(n - 1)});
  }
  // Any other path answers 500.
  return OriginServer::Reply(500, "");
}

class LinkPipeline : public testing::TestWithParam<ormund::db::Engine> {
 protected:
  void SetUp() override {
    // Skips when the workspace's engine cannot be used here, with the PostgreSQL skip message.
    if (ws.Skipped()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
    // Routes are superuser data: a superuser writes the catch-all route through the records API.
    CommandResult su = ws.Run({"superuser", "upsert", "pipeline@example.com", "pipeline-test-pw"});
    ASSERT_EQ(su.exitCode, 0) << su.err;
    ASSERT_TRUE(server.Start());
    token = SuperuserToken(server.BaseURL(), "pipeline@example.com", "pipeline-test-pw");
    ASSERT_FALSE(token.empty());
    // Comes after Start and the sign-in, since the route is written through the running server's
    // records API with the superuser's token.
    ASSERT_TRUE(AddCatchAllRoute(server.BaseURL(), token));
  }

  std::string createLink(const std::string& url) {
    HttpResponse r = Http("POST", server.BaseURL() + "/api/collections/links/records",
                          json{{"initial_url", url}}.dump(), {"Content-Type: application/json"});
    // EXPECT rather than ASSERT: a failed create is reported, and the test goes on with whatever
    // id the body holds.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // The query is appended as is, so a non-empty one must start with "?".
  HttpResponse phase(const std::string& id, const std::string& which, const std::string& query = "") {
    return Http("POST", server.BaseURL() + "/api/custom/links/" + id + "/phase/" + which + query);
  }
  static json body(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

  // Members are built in declaration order, so ws must stay above server, which is given it.
  Workspace ws{GetParam()};
  ServerProcess server{ws};
  OriginServer origin{originReply};
  std::string token;  // the superuser's
};

INSTANTIATE_TEST_SUITE_P(Engines, LinkPipeline, kE2eEngines, E2eEngineName);

TEST_P(LinkPipeline, FullWalkAndRerun) {
  std::string id = createLink(origin.URL("/page"));
  // The first advance runs the routing phase: the link turns processing, its next phase is the
  // direct fetch, and the domain recorded is the origin's host and port.
  HttpResponse routed = phase(id, "advance");
  ASSERT_EQ(routed.status, 200) << routed.body;
  EXPECT_EQ(routed.headers["content-type"], "application/json");
  json l = body(routed);
  EXPECT_EQ(l["status"], "processing");
  EXPECT_EQ(l["current_phase"], "fetch:direct_access:fetch");
  EXPECT_EQ(l["phase_results"]["domain"], "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(l["phase_results"]["fetcher_config"], nullptr);

  // The second advance runs the fetch, stores one file and completes the link, clearing
  // current_phase.
  HttpResponse fetched = phase(id, "advance");
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  l = body(fetched);
  EXPECT_EQ(l["status"], "completed");
  EXPECT_EQ(l["current_phase"], nullptr);
  EXPECT_EQ(l["completed_phases"], (json{"route_fetcher", "fetch:direct_access:fetch"}));
  EXPECT_EQ(l["error_message"], nullptr);
  EXPECT_EQ(l["phase_results"]["file_count"], 1);
  std::string fileId = l["phase_results"]["primary_id"];
  Rows files = Query(ws.DataDB(), "SELECT file, link FROM fetched_files WHERE id = '" + fileId + "'");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0][0], std::regex("page_[a-z0-9]{10}\\.html"))) << files[0][0];
  EXPECT_EQ(files[0][1], id);
  EXPECT_EQ(ReadFile(ws.DataDir() + "/storage/" + testing_util::kFetchedFilesId + "/" + fileId + "/" + files[0][0]),
            "<html>the page</html>");

  // A rerun appends the fetch phase once more to completed_phases and sets the status back to
  // processing; a second fetched_files row follows.
  HttpResponse rerun = phase(id, "rerun", "?fields=status,completed_phases");
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  EXPECT_EQ(rerun.body, "{\"completed_phases\":[\"route_fetcher\",\"fetch:direct_access:fetch\","
                        "\"fetch:direct_access:fetch\"],\"status\":\"processing\"}\n");
  EXPECT_EQ(Query(ws.DataDB(), "SELECT count(*) FROM fetched_files")[0][0], "2");

  // No header of the program's own reached the origin.
  for (const auto& req : origin.requests()) {
    std::vector<std::string> names;
    for (const auto& h : req.headers) names.push_back(h.first);
    EXPECT_THAT(names, testing::UnorderedElementsAre("host", "user-agent", "accept-encoding"));
  }
}

TEST_P(LinkPipeline, OutcomesByOriginReply) {
  struct Case {
    std::string path, error;  // "" for a stored page; a trailing "*" matches a prefix
    std::string stored;
  } cases[] = {
      {"/404", "direct fetch failed: unexpected status: 404", ""},
      {"/204", "direct fetch failed: unexpected status: 204", ""},
      {"/empty", "direct fetch failed: saving file: cannot create an empty file", ""},
      {"/exact", "", std::string(5242880, 'a')},
      {"/over",
       "direct fetch failed: saving file: file: Failed to upload page.html - the maximum allowed "
       "file size is 5242880 bytes..",
       ""},
      {"/r/9", "", "after redirects"},
      {"/r/10", "direct fetch failed: fetching url: *", ""},
      {"/gzip", "", "<html>zipped</html>"},
  };
  // Every link of the process routes, not only the first one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string id = createLink(origin.URL(c.path));
    // Routing never depends on the origin, so only the second advance varies by case.
    ASSERT_EQ(phase(id, "advance").status, 200);
    HttpResponse r = phase(id, "advance", "?fields=id");
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, "{\"id\":\"" + id + "\"}\n");
      Rows f = Query(ws.DataDB(), "SELECT id, file FROM fetched_files WHERE link = '" + id + "'");
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(ReadFile(ws.DataDir() + "/storage/" + testing_util::kFetchedFilesId + "/" + f[0][0] + "/" + f[0][1]), c.stored);
      continue;
    }
    EXPECT_EQ(r.status, 400);
    json b = body(r);
    // On 400 the reply holds the message alone, even with fields=id asked for.
    ASSERT_EQ(b.size(), 1u) << r.body;  // `fields` is ignored on 400
    std::string message = b.value("message", "");
    if (c.error.back() == '*') {
      EXPECT_THAT(message, StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(message, c.error);
    }
    Rows stored = Query(ws.DataDB(), "SELECT status, error_message, current_phase FROM links WHERE id = '" + id + "'");
    // A failed link keeps the fetch phase as current_phase and stores the same message the reply
    // gave, with no file row.
    EXPECT_EQ(stored, (Rows{{"failed", message, "fetch:direct_access:fetch"}}));
    EXPECT_TRUE(Query(ws.DataDB(), "SELECT id FROM fetched_files WHERE link = '" + id + "'").empty());
  }
}

TEST_P(LinkPipeline, FailedLinkRecoversAndKeepsItsMessage) {
  std::string id = createLink(origin.URL("/404"));
  ASSERT_EQ(phase(id, "advance").status, 200);
  EXPECT_EQ(phase(id, "advance").status, 400);
  // Pointing the failed link at a page that works lets the next advance complete it.
  HttpResponse patch = Http("PATCH", server.BaseURL() + "/api/collections/links/records/" + id,
                            json{{"initial_url", origin.URL("/page")}}.dump(),
                            {"Content-Type: application/json"});
  ASSERT_EQ(patch.status, 200) << patch.body;
  HttpResponse r = phase(id, "advance");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["status"], "completed");
  // Completion leaves the earlier failure's message in error_message.
  EXPECT_EQ(body(r)["error_message"], "direct fetch failed: unexpected status: 404");
}

TEST_P(LinkPipeline, EndpointErrorsAndRouting) {
  HttpResponse missing = phase("nosuchlink", "advance", "?fields=id");
  EXPECT_EQ(missing.status, 400);
  // An unknown id fails with the database's no-rows message, not a 404.
  EXPECT_EQ(missing.body, "{\"message\":\"sql: no rows in result set\"}\n");

  std::string id = createLink(origin.URL("/page"));
  HttpResponse none = phase(id, "rerun");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"message\":\"no completed phases to rerun\"}\n");
  // A refused rerun leaves the new link untouched: status and current_phase are still empty.
  EXPECT_EQ(Query(ws.DataDB(), "SELECT status, current_phase FROM links WHERE id = '" + id + "'"),
            (Rows{{"", ""}}));

  std::string path = server.BaseURL() + "/api/custom/links/" + id + "/phase/advance";
  HttpResponse get = Http("GET", path);
  // Other methods on the phase path are not routed: GET and PUT both give 404 with different
  // messages, and so does a trailing slash.
  EXPECT_EQ(get.status, 404);
  EXPECT_THAT(get.body, HasSubstr("File not found."));
  HttpResponse put = Http("PUT", path);
  EXPECT_EQ(put.status, 404);
  EXPECT_THAT(put.body, HasSubstr("The requested resource wasn't found."));
  EXPECT_EQ(Http("POST", path + "/").status, 404);
  // A CORS preflight for POST is answered 204.
  EXPECT_EQ(Http("OPTIONS", path, "", {"Origin: http://example.com",
                                       "Access-Control-Request-Method: POST"}).status, 204);

  // The "[PHASE]" debug lines are not kept in the log store.
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_TRUE(Query(ws.AuxDB(),
                    "SELECT id FROM _logs WHERE message LIKE '[PHASE]%'").empty());
}

// The host's fetch settings: an overall fetch limit and the guard against private addresses, both
// off by default and in force as soon as they are saved.
TEST_P(LinkPipeline, FetchSettings) {
  auto settings = [&](const std::string& patch) {
    HttpResponse r = Http("PATCH", server.BaseURL() + "/api/settings", patch,
                          {"Content-Type: application/json", "Authorization: " + token});
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r);
  };
  // An empty patch changes nothing and returns the current settings, here the defaults.
  EXPECT_EQ(settings("{}")["fetch"], (json{{"blockPrivateAddresses", false}, {"timeout", 0}}));

  // A limit of 1 s ends the fetch from an origin that never answers.
  settings(R"({"fetch":{"timeout":1}})");
  std::string silent = createLink(origin.URL("/silent"));
  ASSERT_EQ(phase(silent, "advance").status, 200);
  HttpResponse timedOut = phase(silent, "advance");
  EXPECT_EQ(timedOut.status, 400);
  // The limit set as 1 (seconds) appears as 1000 ms in the message.
  EXPECT_EQ(body(timedOut)["message"], "direct fetch failed: fetching url: GET \"" + origin.URL("/silent") +
                                            "\": fetch timed out after 1000 ms");

  // The guard refuses the loopback origin, saying why; turned off, the same link is fetched.
  settings(R"({"fetch":{"timeout":0,"blockPrivateAddresses":true}})");
  std::string id = createLink(origin.URL("/page"));
  ASSERT_EQ(phase(id, "advance").status, 200);
  HttpResponse refused = phase(id, "advance");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body(refused)["message"], "direct fetch failed: fetching url: GET \"" + origin.URL("/page") +
                                          "\": refusing to connect to 127.0.0.1: loopback address");
  // Only the guard is turned off; advancing the same failed link again now fetches it.
  settings(R"({"fetch":{"blockPrivateAddresses":false}})");
  HttpResponse fetched = phase(id, "advance");
  EXPECT_EQ(fetched.status, 200) << fetched.body;
}

}  // namespace
}  // namespace e2e

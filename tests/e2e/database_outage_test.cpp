// The database server going away under a running server (PostgreSQL): requests fail with a clear
// 503 in the API's error shape while it is down, nothing acknowledged before is lost, and the
// server serves again once the database is back, without a restart. The test runs a PostgreSQL
// server of its own (scripts/pg-test-server), since it stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/testing/postgres.h"

namespace e2e {
namespace {

using nlohmann::json;

// scripts/pg-test-server with a command and the state directory; its exit status.
int pgServer(const std::string& cmd, const std::string& state) {
  const std::string line = std::string(LP_PG_TEST_SERVER) + " " + cmd + " " + state + " >/dev/null";
  return std::system(line.c_str());
}

TEST(DatabaseOutage, RequestsGet503WhileTheDatabaseIsDownAndSucceedAfter) {
  // Only where the tests have PostgreSQL at all (make test starts it).
  if (testing_util::PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  Workspace ws;
  const std::string state = ws.Root() + "/pg";
  ASSERT_EQ(pgServer("start", state), 0);
  struct Cleanup {
    std::string state;
    ~Cleanup() { pgServer("stop", state); }
  } cleanup{state};
  const std::string url = ReadFile(state + "/url").substr(0, ReadFile(state + "/url").find('\n'));

  ServerProcess server(ws, {"--db=" + url});
  ASSERT_TRUE(server.Start());
  auto create = [&] {
    return Http("POST", server.BaseURL() + "/api/collections/links/records",
                json{{"initial_url", "https://example.com/a"}}.dump(), {"Content-Type: application/json"});
  };
  HttpResponse before = create();
  ASSERT_EQ(before.status, 200) << before.body;
  const std::string kept = json::parse(before.body).value("id", "");
  // The test server acknowledges commits before they reach its log (synchronous_commit off); give
  // its log writer time, so that the abrupt stop below tests the server, not that setting.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  ASSERT_EQ(pgServer("halt", state), 0);
  const json unavailable = {{"data", json::object()},
                            {"message", "The database is unavailable, please try again later."},
                            {"status", 503}};
  for (const std::string& path : {std::string("/api/collections/links/records"), "/api/collections/links/records/" + kept}) {
    SCOPED_TRACE(path);
    HttpResponse r = Http("GET", server.BaseURL() + path);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), unavailable);
  }
  HttpResponse during = create();
  EXPECT_EQ(during.status, 503) << during.body;
  EXPECT_EQ(json::parse(during.body, nullptr, false), unavailable);
  EXPECT_EQ(Http("GET", server.BaseURL() + "/api/health").status, 200);  // the process itself is fine

  ASSERT_EQ(pgServer("resume", state), 0);
  HttpResponse after = create();
  EXPECT_EQ(after.status, 200) << after.body;
  HttpResponse found = Http("GET", server.BaseURL() + "/api/collections/links/records/" + kept);
  EXPECT_EQ(found.status, 200) << found.body;
  HttpResponse list = Http("GET", server.BaseURL() + "/api/collections/links/records");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(json::parse(list.body).value("totalItems", -1), 2);
}

}  // namespace
}  // namespace e2e

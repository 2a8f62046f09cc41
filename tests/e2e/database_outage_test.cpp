// The database server going away under a running server (PostgreSQL): requests fail with a clear
// 503 in the API's error shape while it is down, nothing acknowledged before is lost, and the
// server serves again once the database is back, without a restart. The test runs a PostgreSQL
// server of its own (scripts/pg-test-server), since it stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/own_postgres.h"
#include "tests/e2e/server_process.h"
#include "tests/testing/postgres.h"

namespace e2e {
namespace {

using nlohmann::json;

TEST(DatabaseOutage, RequestsGet503WhileTheDatabaseIsDownAndSucceedAfter) {
  // Only where the tests have PostgreSQL at all (make test starts it).
  if (testing_util::PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  Workspace ws;
  OwnPostgres pg(ws);
  const std::string& url = pg.Url();
  ASSERT_FALSE(url.empty());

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

  ASSERT_EQ(pg.Run("halt"), 0);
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

  ASSERT_EQ(pg.Run("resume"), 0);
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

// The database server crashing and coming back in the middle of a run: clients keep creating
// links and walking them to the end through one node while its PostgreSQL server is stopped
// abruptly (as a crash would) and started again. While it is down every request that needs it
// is answered 503 with the API's "database is unavailable" reply, promptly (no hang, no crash);
// once it is back the same node serves again without a restart, and nothing the node
// acknowledged is lost: every created link exists and every completion reported is stored.
// The test runs a PostgreSQL server of its own (scripts/pg-test-server), since it stops it, with
// commits made durable for the test's database (the script's server acknowledges commits before
// writing them, which a crash would lose by design).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/own_postgres.h"
#include "tests/e2e/server_process.h"
#include "tests/testing/origin_server.h"
#include "tests/testing/postgres.h"

namespace e2e {
namespace {

using nlohmann::json;
using testing_util::OriginServer;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(DatabaseRestart, ARunGoesOnAcrossADatabaseCrashAndLosesNothingAcknowledged) {
  if (testing_util::PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  Workspace ws;
  OwnPostgres pg(ws);
  const std::string& server = pg.Url();
  ASSERT_FALSE(server.empty());
  ASSERT_EQ(Exec(server, "CREATE DATABASE restart_run"), "");
  ASSERT_EQ(Exec(server, "ALTER DATABASE restart_run SET synchronous_commit = on"), "");
  const std::string db = server.substr(0, server.rfind('/')) + "/restart_run";

  CommandResult su = ws.Run({"superuser", "upsert", "restart@example.com", "restart-test-pw", "--db=" + db});
  ASSERT_EQ(su.exitCode, 0) << su.err;
  ServerProcess node(ws, {"--db=" + db});
  ASSERT_TRUE(node.Start());
  const std::string token = SuperuserToken(node.BaseURL(), "restart@example.com", "restart-test-pw");
  ASSERT_TRUE(AddCatchAllRoute(node.BaseURL(), token));
  OriginServer origin([](const OriginServer::Request&) { return OriginServer::Reply(200, "<html>page</html>"); });

  const json unavailable = {{"data", json::object()},
                            {"message", "The database is unavailable, please try again later."},
                            {"status", 503}};
  enum Phase { kUp, kDown, kBack };
  std::atomic<int> phase{kUp};
  std::atomic<bool> stop{false};
  std::atomic<int> completedBack{0};
  std::mutex mu;
  std::set<std::string> created, completed;  // acknowledged by the node
  std::map<int, std::map<long, int>> statuses;  // phase -> status -> replies
  std::vector<std::string> unexpected;
  double slowest[3] = {0, 0, 0};

  // One request, classified by the phase it was sent in; a reply other than 200 must be the 503.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    const int p = phase;
    const auto t = Clock::now();
    HttpResponse r = Http(method, node.BaseURL() + path, body,
                          body.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Content-Type: application/json"});
    std::lock_guard lock(mu);
    ++statuses[p][r.status];
    slowest[p] = std::max(slowest[p], secondsSince(t));
    if (r.status != 200 && (r.status != 503 || json::parse(r.body, nullptr, false) != unavailable)) {
      unexpected.push_back(method + " " + path + ": " + std::to_string(r.status) + " " + r.body);
    }
    return r;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        HttpResponse r = send("POST", "/api/collections/links/records",
                              json{{"initial_url", origin.URL("/p/" + std::to_string(c) + "-" + std::to_string(n))}}.dump());
        if (r.status != 200) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        const std::string id = json::parse(r.body).value("id", "");
        {
          std::lock_guard lock(mu);
          created.insert(id);
        }
        // Walked to the end; a failed request is sent again after a pause, as a client would.
        for (int tries = 0; tries < 200 && !stop; ++tries) {
          HttpResponse a = send("POST", "/api/custom/links/" + id + "/phase/advance", "");
          if (a.status != 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
          }
          if (json::parse(a.body).value("status", "") == "completed") {
            std::lock_guard lock(mu);
            completed.insert(id);
            if (phase == kBack) ++completedBack;
            break;
          }
        }
      }
    });
  }
  auto count = [&](const std::set<std::string>& s) {
    std::lock_guard lock(mu);
    return s.size();
  };
  auto waitFor = [&](auto done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  EXPECT_TRUE(waitFor([&] { return count(completed) >= 30; }));
  ASSERT_EQ(pg.Run("halt"), 0);
  phase = kDown;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Http("GET", node.BaseURL() + "/api/health").status, 200);  // the process itself is fine
  phase = kBack;  // from here on it may answer again
  ASSERT_EQ(pg.Run("resume"), 0);
  EXPECT_TRUE(waitFor([&] { return completedBack >= 30; })) << "links completed after the restart: " << completedBack;
  stop = true;
  for (auto& t : clients) t.join();

  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected replies, first: " << unexpected.front();
    EXPECT_GT(statuses[kDown][503], 0) << "no request was refused while the database was down";
    EXPECT_EQ(statuses[kDown][200], 0) << "a request succeeded while the database was down";
    EXPECT_EQ(statuses[kDown][0] + statuses[kUp][0] + statuses[kBack][0], 0) << "requests without an answer";
    // Refusals come promptly: well within the clients' time-out.
    for (double s : slowest) EXPECT_LT(s, 5.0);
    std::printf("[database restart] before %d ok; down %d ok, %d refused (slowest %.2f s); after %d ok, %d refused\n",
                statuses[kUp][200], statuses[kDown][200], statuses[kDown][503], slowest[kDown],
                statuses[kBack][200], statuses[kBack][503]);
  }

  // Nothing acknowledged is lost: every created link is stored, every reported completion too.
  std::map<std::string, std::string> stored;
  for (const auto& row : Query(db, "SELECT id, status FROM links")) stored[row[0]] = row[1];
  for (const auto& id : created) EXPECT_TRUE(stored.count(id)) << "acknowledged link " << id << " is lost";
  for (const auto& id : completed) EXPECT_EQ(stored[id], "completed") << "link " << id;
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace e2e

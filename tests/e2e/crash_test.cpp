// Crash safety: writers create links, update them, upload files and advance links while the
// server is killed with SIGKILL at a random moment; after a restart every acknowledged write is
// there with its content, stored files and their records match one for one, both databases pass
// SQLite's integrity check, and links caught in "processing" can be walked to completion.
// CRASH_ROUNDS (default 3) sets how many kill-and-restart rounds run; CRASH_SEED the seed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/e2e/stored_files.h"
#include "tests/testing/origin_server.h"

namespace e2e {
namespace {

using nlohmann::json;
using testing_util::OriginServer;

// What the writers were told was stored; read only after they have all stopped.
struct Acknowledged {
  std::mutex mu;
  std::map<std::string, std::string> links;        // id -> initial_url
  std::map<std::string, std::string> lastUpdate;   // id -> error_message last acknowledged
  std::map<std::string, std::set<std::string>> inFlight;  // id -> error_messages sent, unanswered
  std::map<std::string, std::string> uploads;      // fetched_files id -> bytes
  int advances = 0;
};

class CrashTest : public testing::Test {
 protected:
  void SetUp() override {
    CommandResult su = ws.Run({"superuser", "upsert", "crash@example.com", "crash-test-password"});
    ASSERT_EQ(su.exitCode, 0) << su.err;
    ASSERT_TRUE(server.Start());
    token = SuperuserToken(server.BaseURL(), "crash@example.com", "crash-test-password");
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(AddCatchAllRoute(server.BaseURL(), token));
  }

  // One writer: a create, an update, an upload or an advance at a time, until stop.
  void writer(int n, std::atomic<bool>& stop, Acknowledged& ack) {
    std::mt19937 rng(static_cast<unsigned>(n * 7919 + seed));
    std::vector<std::string> mine;
    const std::string base = server.BaseURL();
    for (int i = 0; !stop; ++i) {
      const int what = mine.empty() ? 0 : static_cast<int>(rng() % 4);
      if (what == 0) {
        const std::string url = origin.URL("/page/" + std::to_string(n) + "/" + std::to_string(i));
        HttpResponse r = Http("POST", base + "/api/collections/links/records", json{{"initial_url", url}}.dump(),
                              {"Content-Type: application/json"});
        if (r.status != 200) continue;
        const std::string id = json::parse(r.body)["id"];
        mine.push_back(id);
        std::lock_guard lock(ack.mu);
        ack.links[id] = url;
      } else if (what == 1) {
        const std::string& id = mine[rng() % mine.size()];
        const std::string msg = "update " + std::to_string(i);
        {
          std::lock_guard lock(ack.mu);
          ack.inFlight[id].insert(msg);
        }
        HttpResponse r = Http("PATCH", base + "/api/collections/links/records/" + id,
                              json{{"error_message", msg}}.dump(), {"Content-Type: application/json"});
        std::lock_guard lock(ack.mu);
        if (r.status == 200) {
          ack.lastUpdate[id] = msg;
          ack.inFlight[id].erase(msg);
        }
      } else if (what == 2) {
        const std::string& id = mine[rng() % mine.size()];
        const std::string bytes = "upload " + std::to_string(n) + "/" + std::to_string(i) + " " +
                                  std::string(1000 + rng() % 200000, static_cast<char>('a' + i % 26));
        HttpResponse r = Http("POST", base + "/api/collections/fetched_files/records",
                              UploadBody(id, bytes), {kUploadType, "Authorization: " + token});
        if (r.status != 200) continue;
        std::lock_guard lock(ack.mu);
        ack.uploads[json::parse(r.body)["id"]] = bytes;
      } else {
        const std::string& id = mine[rng() % mine.size()];
        HttpResponse r = Http("POST", base + "/api/custom/links/" + id + "/phase/advance");
        if (r.status == 200) {
          std::lock_guard lock(ack.mu);
          ++ack.advances;
        }
      }
    }
  }

  void checkAfterRestart(Acknowledged& ack) {
    // Every acknowledged create, with its content; updates as acknowledged (or the one in flight).
    std::map<std::string, std::pair<std::string, std::string>> stored;  // id -> url, message
    for (const auto& row : Query(ws.DataDB(), "SELECT id, initial_url, error_message FROM links")) {
      stored[row[0]] = {row[1], row[2]};
    }
    for (const auto& [id, url] : ack.links) {
      auto it = stored.find(id);
      ASSERT_NE(it, stored.end()) << "acknowledged link " << id << " lost";
      EXPECT_EQ(it->second.first, url);
      // An update answered 200 is there, unless one sent after it (unanswered) replaced it.
      std::set<std::string> allowed;
      if (auto upd = ack.lastUpdate.find(id); upd != ack.lastUpdate.end()) {
        allowed.insert(upd->second);
      } else {
        allowed.insert({"", "<null>"});
      }
      if (auto fly = ack.inFlight.find(id); fly != ack.inFlight.end()) allowed.insert(fly->second.begin(), fly->second.end());
      EXPECT_TRUE(allowed.count(it->second.second)) << "link " << id << " holds " << it->second.second;
    }
    // Every acknowledged upload, byte for byte; records and stored files match one for one.
    const std::map<std::string, std::string> files = CheckFilesMatchRecords(ws);
    for (const auto& [id, bytes] : ack.uploads) {
      auto it = files.find(id);
      ASSERT_NE(it, files.end()) << "acknowledged upload " << id << " lost";
      EXPECT_EQ(ReadFile(ws.DataDir() + kFetchedFilesDir + id + "/" + it->second), bytes) << id;
    }
    for (const char* db : {"/data.db", "/auxiliary.db"}) {
      Rows ok = Query(ws.DataDir() + db, "PRAGMA integrity_check");
      ASSERT_EQ(ok.size(), 1u) << db;
      EXPECT_EQ(ok[0][0], "ok") << db;
    }
    // Links caught mid-phase walk on to the end of the pipeline. A fetch phase needs its executor,
    // which a fresh process has only after a route phase ran: a rerun (of the route phase) brings
    // it back. The end is "completed", or, for a link whose completed list has grown longer than
    // the order (the writers advanced it past the end before), no current phase after the fetch.
    for (const auto& row : Query(ws.DataDB(), "SELECT id FROM links WHERE status = 'processing'")) {
      bool done = false;
      for (int step = 0; step < 4 && !done; ++step) {
        HttpResponse r = Http("POST", server.BaseURL() + "/api/custom/links/" + row[0] + "/phase/advance");
        if (r.status == 400 && json::parse(r.body)["message"].get<std::string>().rfind("executor not found", 0) == 0) {
          r = Http("POST", server.BaseURL() + "/api/custom/links/" + row[0] + "/phase/rerun");
        }
        ASSERT_EQ(r.status, 200) << row[0] << ": " << r.body;
        json l = json::parse(r.body);
        done = l["status"] == "completed" ||
               (l["current_phase"].is_null() && l["completed_phases"].back() == "fetch:direct_access:fetch");
      }
      EXPECT_TRUE(done) << row[0];
    }
  }

  Workspace ws;
  ServerProcess server{ws};
  OriginServer origin{[](const OriginServer::Request& r) { return OriginServer::Reply(200, "page " + r.target); }};
  std::string token;
  unsigned seed = 0;
};

TEST_F(CrashTest, AcknowledgedWritesSurviveSigkill) {
  const char* roundsEnv = std::getenv("CRASH_ROUNDS");
  const int rounds = roundsEnv ? std::atoi(roundsEnv) : 3;
  const char* seedEnv = std::getenv("CRASH_SEED");
  seed = seedEnv ? static_cast<unsigned>(std::atoi(seedEnv)) : std::random_device{}();
  std::mt19937 rng(seed);
  Acknowledged ack;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int n = 0; n < 6; ++n) writers.emplace_back([&, n] { writer(round * 100 + n, stop, ack); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
    server.Stop(SIGKILL);
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_TRUE(server.Start());
    checkAfterRestart(ack);
    // Settled one way or the other by now: what is stored is what later rounds must find.
    ack.inFlight.clear();
    for (const auto& row : Query(ws.DataDB(), "SELECT id, error_message FROM links")) {
      if (ack.links.count(row[0])) ack.lastUpdate[row[0]] = row[1];
    }
    if (HasFatalFailure()) return;
  }
  std::printf("crash test: %d rounds, %zu links, %zu uploads, %d advances acknowledged; none lost\n", rounds,
              ack.links.size(), ack.uploads.size(), ack.advances);
}

}  // namespace
}  // namespace e2e

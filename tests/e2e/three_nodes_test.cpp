// Three `serve` processes on one PostgreSQL database with one shared storage directory, driven
// like real clients: several client threads create 1,000 links through random nodes and advance
// each one to the end through random nodes, while one node is killed (SIGKILL) half-way.
//
// How a link is advanced: a fresh link gets two advances at once, sent to two different nodes.
// Run one after the other they do exactly the whole walk (the first routes, the second finds the
// link on its fetch phase and fetches); run at the same time they would both route the link
// (completed phases listing the route twice, or two fetches). A link already on a phase gets a
// single advance. So with correct locking across nodes every link ends completed with exactly
// [route_fetcher, fetch:direct_access:fetch], and
//   - of two advances answered 200, one answered after routing and the other "completed";
//   - the origin never sees two requests for one link's page at the same time (each request
//     lingers a moment, so an overlap would show), and sees one request per link, except for a
//     link whose request to the killed node was cut off (its fetch may have been under way);
//   - every link has exactly one fetched_files record, whose single stored file in the shared
//     directory holds that link's page.
// Every create answered 2xx must exist at the end; creates cut off by the kill may have been
// stored too, so at the end the survivors are asked to finish every link of the table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/testing/collections.h"
#include "tests/testing/origin_server.h"
#include "tests/testing/postgres.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_util::OriginServer;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 3;
constexpr int kLinks = 1000;
constexpr int kClients = 8;
constexpr int kKillAfter = kLinks * 2 / 5;  // links created before one node is killed
const json kWalk = {"route_fetcher", "fetch:direct_access:fetch"};

std::string pageOf(const std::string& path) { return "<html>page " + path + "</html>"; }

// The origin: GET /l/<n> answers that link's page after a short pause, and counts requests per
// path and any request that arrived while another for the same path was still being answered.
class CountingOrigin {
 public:
  CountingOrigin() : server_([this](const OriginServer::Request& r) { return answer(r); }) {}
  std::string URL(const std::string& path) const { return server_.URL(path); }
  std::map<std::string, int> Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  std::vector<std::string> Overlaps() const {
    std::lock_guard lock(mu_);
    return overlaps_;
  }

 private:
  std::string answer(const OriginServer::Request& r) {
    {
      std::lock_guard lock(mu_);
      ++counts_[r.target];
      if (active_[r.target]++ > 0) overlaps_.push_back(r.target);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    {
      std::lock_guard lock(mu_);
      --active_[r.target];
    }
    return OriginServer::Reply(200, pageOf(r.target), {"Content-Type: text/html"});
  }

  mutable std::mutex mu_;
  std::map<std::string, int> counts_, active_;
  std::vector<std::string> overlaps_;
  OriginServer server_;  // last: stopped before the counters go away
};

json parse(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }
// A text member of a JSON object; "" when missing, null or not an object.
std::string text(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

class ThreeNodes : public testing::Test {
 protected:
  void SetUp() override {
    if (testing_util::PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
    ASSERT_TRUE(db_.error().empty()) << db_.error();
    (void)Http("GET", origin_.URL("/warm-up"));  // libcurl's global set-up, before any thread
    shared_ = workspaces_[0].Root() + "/shared-storage";
    fs::create_directories(shared_);
    for (int i = 0; i < kNodes; ++i) {
      nodes_.push_back(std::make_unique<ServerProcess>(
          workspaces_[i], std::vector<std::string>{"--db=" + db_.url(), "--storage-dir=" + shared_}));
    }
    // All three start at once on the empty database: one applies the migrations, the others
    // wait for the schema lock and must still serve the collections it made.
    std::vector<std::string> notStarted(kNodes);
    std::vector<std::thread> starters;
    for (int i = 0; i < kNodes; ++i) {
      starters.emplace_back([&, i] {
        testing::AssertionResult r = nodes_[i]->Start(std::chrono::seconds(60));
        if (!r) notStarted[i] = r.message();
      });
    }
    for (auto& t : starters) t.join();
    for (int i = 0; i < kNodes; ++i) ASSERT_EQ(notStarted[i], "") << "node " << i;

    CommandResult su = workspaces_[0].Run({"superuser", "upsert", "nodes@example.com", "nodes-test-pw",
                                           "--db=" + db_.url()});
    ASSERT_EQ(su.exitCode, 0) << su.err;
    const std::string token = SuperuserToken(nodes_[1]->BaseURL(), "nodes@example.com", "nodes-test-pw");
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(AddCatchAllRoute(nodes_[1]->BaseURL(), token));
  }

  // A random live node, or one other than `other`.
  int pickNode(std::mt19937& rng, int other = -1) {
    for (;;) {
      int n = static_cast<int>(rng() % kNodes);
      if (n != other && alive_[n]) return n;
    }
  }
  std::string url(int node, const std::string& path) { return nodes_[node]->BaseURL() + path; }
  HttpResponse advance(int node, const std::string& id) {
    return Http("POST", url(node, "/api/custom/links/" + id + "/phase/advance"));
  }

  // Walks one link to "completed"; false when it did not get there within a bounded number of
  // rounds. cutOff is set when a request of its was cut off (the node went away under it).
  bool walk(const std::string& id, std::mt19937& rng, bool& cutOff) {
    for (int round = 0; round < 30; ++round) {
      HttpResponse state = Http("GET", url(pickNode(rng), "/api/collections/links/records/" + id));
      if (state.status == 0) {
        cutOff = true;
        continue;
      }
      if (state.status != 200) {
        std::lock_guard lock(mu_);
        failures_.push_back("GET " + id + ": " + std::to_string(state.status) + " " + state.body);
        return false;
      }
      const json link = parse(state);
      if (text(link, "status") == "completed") return true;
      if (!text(link, "current_phase").empty()) {
        HttpResponse r = advance(pickNode(rng), id);
        if (r.status == 0) cutOff = true;
        else if (r.status != 200) noteFailure("advance " + id, r);
        continue;
      }
      // A fresh link: two advances at once through two different nodes.
      const int a = pickNode(rng), b = pickNode(rng, a);
      HttpResponse second;
      std::thread other([&] { second = advance(b, id); });
      HttpResponse first = advance(a, id);
      other.join();
      for (const HttpResponse* r : {&first, &second}) {
        if (r->status == 0) cutOff = true;
        else if (r->status != 200) noteFailure("advance " + id, *r);
      }
      if (first.status == 200 && second.status == 200) {
        std::multiset<std::string> outcomes = {text(parse(first), "status"), text(parse(second), "status")};
        ++pairs_;
        if (outcomes != std::multiset<std::string>{"processing", "completed"}) {
          std::lock_guard lock(mu_);
          failures_.push_back("advances of " + id + " at once: " + first.body + " / " + second.body);
        }
      }
    }
    return false;
  }
  void noteFailure(const std::string& what, const HttpResponse& r) {
    std::lock_guard lock(mu_);
    failures_.push_back(what + ": " + std::to_string(r.status) + " " + r.body);
  }

  testing_util::PostgresTestDb db_;
  Workspace workspaces_[kNodes];
  std::string shared_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
  std::atomic<bool> alive_[kNodes] = {true, true, true};
  CountingOrigin origin_;

  std::mutex mu_;
  std::vector<std::string> failures_;  // guarded by mu_
  std::atomic<int> pairs_{0};
};

TEST_F(ThreeNodes, EveryLinkCompletesOnceThroughAnyNodeAndAKilledNodeLosesNothing) {
  const auto start = Clock::now();
  std::atomic<int> next{0}, created{0}, attempts{0}, cutOffRequests{0};
  std::mutex idsMu;
  std::map<std::string, std::string> acknowledged;  // id -> the page path it was created with
  std::set<std::string> cutOffLinks;
  std::vector<std::string> unfinished;

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(1234 + c);
      while (next++ < kLinks) {
        // Create; a create cut off by the kill is sent again, with a page of its own.
        std::string id, path;
        for (int tries = 0; tries < 5 && id.empty(); ++tries) {
          path = "/l/" + std::to_string(attempts++);
          HttpResponse r = Http("POST", url(pickNode(rng), "/api/collections/links/records"),
                                json{{"initial_url", origin_.URL(path)}}.dump(),
                                {"Content-Type: application/json"});
          if (r.status == 200) {
            id = text(parse(r), "id");
          } else if (r.status == 0) {
            ++cutOffRequests;
          } else {
            noteFailure("create", r);
          }
        }
        if (id.empty()) continue;
        {
          std::lock_guard lock(idsMu);
          acknowledged[id] = path;
        }
        ++created;
        bool cutOff = false;
        const bool done = walk(id, rng, cutOff);
        std::lock_guard lock(idsMu);
        if (cutOff) cutOffLinks.insert(id);
        if (!done) unfinished.push_back(id);
      }
    });
  }
  // Half-way, the last node dies without a word; the clients go on through the other two.
  while (created < kKillAfter && Clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  alive_[kNodes - 1] = false;
  EXPECT_EQ(nodes_[kNodes - 1]->Stop(SIGKILL), 128 + SIGKILL);
  for (auto& t : clients) t.join();
  const auto clientsDone = Clock::now();

  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(failures_.empty()) << failures_.size() << " failed requests, first: " << failures_.front();
  }
  EXPECT_TRUE(unfinished.empty()) << unfinished.size() << " links did not complete, first: " << unfinished.front();
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kLinks));
  EXPECT_GT(pairs_.load(), kLinks / 2);

  // Creates cut off by the kill may have been stored: the survivors finish those links too.
  std::mt19937 rng(99);
  for (const auto& row : Query(db_.url(), "SELECT id FROM links WHERE status <> 'completed'")) {
    bool cutOff = false;
    EXPECT_TRUE(walk(row[0], rng, cutOff)) << "link " << row[0] << " left behind";
  }

  // Nothing acknowledged is lost, and every link of the table completed with the whole walk once.
  std::map<std::string, std::string> paths;  // id -> page path of every stored link
  for (const auto& row : Query(db_.url(), "SELECT id, status, completed_phases::text, initial_url FROM links")) {
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(row[1], "completed");
    EXPECT_EQ(json::parse(row[2], nullptr, false), kWalk);
    paths[row[0]] = row[3].substr(origin_.URL("").size());
  }
  for (const auto& [id, path] : acknowledged) {
    ASSERT_TRUE(paths.count(id)) << "acknowledged link " << id << " is missing";
    EXPECT_EQ(paths[id], path);
  }

  // One fetched_files record per link, its one stored file in the shared directory holding the
  // link's page; no stored files beyond those, but for fetches cut off by the kill.
  const std::string filesDir = shared_ + "/" + testing_util::kFetchedFilesId;
  std::map<std::string, int> perLink;
  size_t storedDirs = 0;
  for (const auto& row : Query(db_.url(), "SELECT id, link, file FROM fetched_files")) {
    SCOPED_TRACE(row[0]);
    ++perLink[row[1]];
    ASSERT_TRUE(paths.count(row[1])) << "a fetched file of an unknown link " << row[1];
    EXPECT_EQ(ReadFile(filesDir + "/" + row[0] + "/" + row[2]), pageOf(paths[row[1]]));
    size_t files = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(filesDir + "/" + row[0], ec)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << ec.message();
  }
  for (const auto& e : fs::directory_iterator(filesDir)) storedDirs += e.is_directory() ? 1 : 0;

  // The origin: one request per link's page, never two at once.
  const auto counts = origin_.Counts();
  for (const auto& [id, path] : paths) {
    if (cutOffLinks.count(id) || !acknowledged.count(id)) {
      // The killed node may have stored its fetch and died before recording the phase: the
      // link is fetched again by a survivor. Still one record per fetch of its page.
      auto it = counts.find(path);
      EXPECT_GE(perLink[id], 1) << "link " << id;
      EXPECT_LE(perLink[id], it == counts.end() ? 0 : it->second) << "link " << id;
    } else {
      EXPECT_EQ(perLink[id], 1) << "link " << id;
    }
  }
  size_t records = 0;
  for (const auto& [id, n] : perLink) records += static_cast<size_t>(n);
  EXPECT_LE(storedDirs - records, cutOffLinks.size()) << "stored files that no record names";

  EXPECT_TRUE(origin_.Overlaps().empty()) << "two fetches of " << origin_.Overlaps().front() << " at once";
  for (const auto& [id, path] : paths) {
    auto it = counts.find(path);
    const int n = it == counts.end() ? 0 : it->second;
    if (cutOffLinks.count(id) || !acknowledged.count(id)) {
      EXPECT_GE(n, 1) << "link " << id;
    } else {
      EXPECT_EQ(n, 1) << "link " << id;
    }
  }

  // The survivors are still healthy.
  for (int i = 0; i < kNodes - 1; ++i) EXPECT_EQ(Http("GET", url(i, "/api/health")).status, 200);
  std::printf("[three nodes] %d links, %zu stored, %d pairs of advances at once, %zu links cut off by the "
              "kill, %d creates cut off; clients %.1f s\n",
              kLinks, paths.size(), pairs_.load(), cutOffLinks.size(), cutOffRequests.load(),
              std::chrono::duration<double>(clientsDone - start).count());
}

}  // namespace
}  // namespace e2e

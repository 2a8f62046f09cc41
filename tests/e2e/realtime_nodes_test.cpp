// Realtime across nodes: two `serve` processes on one PostgreSQL database, a subscriber of the
// server-sent events route on each. A record created, updated and deleted through node A reaches
// the subscriber on node B within a short time, in order and once; node A's own subscriber hears
// each change once too (nothing echoes back); and a record that the subscriber's collection rule
// hides (the routes, superusers only) reaches no anonymous subscriber on either node.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/testing/postgres.h"

namespace e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a change made on one node may take to reach a subscriber on the other.
constexpr auto kDelivery = std::chrono::seconds(2);

struct SseEvent {
  std::string name;
  json data;
  // The record of a record event; an empty object otherwise.
  json record() const { return data.is_object() ? data.value("record", json::object()) : json::object(); }
  std::string action() const { return data.is_object() ? data.value("action", "") : ""; }
};

// A subscriber: GET /api/realtime held open on a thread of its own, its events collected as they
// arrive. Threads: the stream's thread appends; the test's thread waits and reads under mu_.
class Subscriber {
 public:
  explicit Subscriber(std::string baseURL) : base_(std::move(baseURL)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Subscriber() {
    stop_ = true;
    thread_.join();
  }

  // Waits for the connect event and subscribes the client to topics; false when either failed.
  testing::AssertionResult Subscribe(const std::vector<std::string>& topics) {
    auto connect = WaitFor([](const SseEvent& e) { return e.name == "connect"; }, std::chrono::seconds(5));
    if (!connect) return testing::AssertionFailure() << "no connect event from " << base_;
    HttpResponse r = Http("POST", base_ + "/api/realtime",
                          json{{"clientId", connect->data.value("clientId", "")}, {"subscriptions", topics}}.dump(),
                          {"Content-Type: application/json"});
    if (r.status != 204) return testing::AssertionFailure() << "subscribing: " << r.status << " " << r.body;
    return testing::AssertionSuccess();
  }

  // The first event from the start of the stream that matches, waiting at most timeout for it.
  std::optional<SseEvent> WaitFor(const std::function<bool(const SseEvent&)>& match,
                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<SseEvent> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The record events so far, as "<topic> <action> <record id>".
  std::vector<std::string> Changes() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "connect") continue;
      out.push_back(e.name + " " + e.action() + " " + e.record().value("id", ""));
    }
    return out;
  }

 private:
  static size_t onData(char* p, size_t size, size_t n, void* self) {
    static_cast<Subscriber*>(self)->feed(std::string_view(p, size * n));
    return size * n;
  }
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Subscriber*>(self)->stop_ ? 1 : 0;  // non-zero ends the transfer
  }

  void run() {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, (base_ + "/api/realtime").c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
  }

  // Events are blocks of "field: value" lines ended by an empty line; ":" lines are pings.
  void feed(std::string_view bytes) {
    buffer_.append(bytes);
    size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      SseEvent e;
      size_t pos = 0;
      while (pos <= block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) e.data = json::parse(line.substr(6), nullptr, false);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      if (e.name.empty()) continue;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    }
  }

  const std::string base_;
  std::atomic<bool> stop_{false};
  std::string buffer_;  // the stream's thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SseEvent> events_;  // guarded by mu_
  std::thread thread_;            // last: started once the rest exists
};

TEST(RealtimeAcrossNodes, ChangesThroughOneNodeReachSubscribersOnTheOther) {
  Workspace a(ormund::db::Engine::Postgres);
  if (a.Skipped()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  Workspace b;  // its own data directory, node A's database
  ServerProcess nodeA(a);
  ServerProcess nodeB(b, {"--db=" + a.DataDB()});
  ASSERT_TRUE(nodeA.Start());
  ASSERT_TRUE(nodeB.Start());
  CommandResult su = a.Run({"superuser", "upsert", "rt@example.com", "realtime-pw"});
  ASSERT_EQ(su.exitCode, 0) << su.err;
  const std::string token = SuperuserToken(nodeA.BaseURL(), "rt@example.com", "realtime-pw");
  ASSERT_FALSE(token.empty());

  Subscriber onA(nodeA.BaseURL()), onB(nodeB.BaseURL());
  ASSERT_TRUE(onA.Subscribe({"links", "fetcher_router"}));
  ASSERT_TRUE(onB.Subscribe({"links", "fetcher_router"}));

  // A route: hidden from both anonymous subscribers by its collection's rule.
  ASSERT_TRUE(AddCatchAllRoute(nodeA.BaseURL(), token));

  const std::string records = nodeA.BaseURL() + "/api/collections/links/records";
  const std::vector<std::string> asJson = {"Content-Type: application/json"};
  HttpResponse created = Http("POST", records, R"({"initial_url":"https://example.com/rt"})", asJson);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body, nullptr, false).value("id", "");
  ASSERT_FALSE(id.empty()) << created.body;

  // Each change must arrive on node B before the next one is made.
  auto arrives = [&](const std::string& action, const std::function<bool(const json&)>& record) {
    const auto start = Clock::now();
    auto e = onB.WaitFor([&](const SseEvent& ev) {
      return ev.name == "links" && ev.action() == action && ev.record().value("id", "") == id && record(ev.record());
    }, kDelivery);
    EXPECT_TRUE(e) << action << " of " << id << " did not reach node B within " << kDelivery.count() << " s; "
                   << "it saw " << testing::PrintToString(onB.Changes());
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  const auto createdAfter = arrives("create", [](const json& r) {
    return r.value("initial_url", "") == "https://example.com/rt" && r.value("collectionName", "") == "links";
  });

  HttpResponse updated = Http("PATCH", records + "/" + id, R"({"status":"pending"})", asJson);
  ASSERT_EQ(updated.status, 200) << updated.body;
  const auto updatedAfter = arrives("update", [](const json& r) { return r.value("status", "") == "pending"; });

  HttpResponse deleted = Http("DELETE", records + "/" + id);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  const auto deletedAfter = arrives("delete", [](const json& r) { return r.value("status", "") == "pending"; });
  std::printf("realtime across nodes: create %lld ms, update %lld ms, delete %lld ms\n",
              static_cast<long long>(createdAfter), static_cast<long long>(updatedAfter),
              static_cast<long long>(deletedAfter));

  // Node A's subscriber has its own three by now; a moment more for any echo or leak to show.
  ASSERT_TRUE(onA.WaitFor([&](const SseEvent& ev) { return ev.action() == "delete"; }, kDelivery));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<std::string> want = {"links create " + id, "links update " + id, "links delete " + id};
  EXPECT_EQ(onA.Changes(), want);
  EXPECT_EQ(onB.Changes(), want);
}

}  // namespace
}  // namespace e2e

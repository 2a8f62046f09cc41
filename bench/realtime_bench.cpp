// Realtime delivery: N clients subscribed to `links` (anonymous; the collection's rules are empty),
// M link saves through the record store; for each save, the time from the commit to each client's
// message being queued for it (the moment a transport would be woken), and the process's resident
// memory with the clients registered. Measures the broker and its access check, not a transport.
//   bench_realtime [clients=1000] [saves=200]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ormund/apis/realtime_access.h"
#include "ormund/core/app.h"
#include "ormund/realtime/broker.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the process's resident memory in KiB from the VmRSS line of /proc/self/status. atol skips
// the spaces after the label and stops at the trailing unit, so "VmRSS:   5120 kB" gives 5120.
// Returns -1 if the file or the line is missing.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Every rule is an empty string. Per the header, that is what lets anonymous subscribers pass the
// access check, so each client should get every save.
const char* kLinks = R"({"id":"hxc_449060851","name":"links","type":"base","fields":[
  {"id":"text3208210256","name":"id","type":"text","system":true,"required":true,"primaryKey":true,
   "min":15,"max":15,"pattern":"^[a-z0-9]+$","autogeneratePattern":"[a-z0-9]{15}"},
  {"id":"url1622756214","name":"initial_url","type":"url"},
  {"id":"select2063623452","name":"status","type":"select","maxSelect":1,
   "values":["pending","processing","completed","failed"]}],
  "listRule":"","viewRule":"","createRule":"","updateRule":"","deleteRule":""})";

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int saves = argc > 2 ? std::atoi(argv[2]) : 200;
  auto dir = std::filesystem::temp_directory_path() / ("lp-realtime-bench-" + std::to_string(::getpid()));
  ormund::core::AppConfig cfg;
  cfg.dataDir = (dir / "hx_data").string();
  ormund::core::App app(cfg);
  if (auto e = app.Bootstrap()) {
    std::fprintf(stderr, "bootstrap: %s\n", e.Text().c_str());
    return 1;
  }
  auto def = ormund::records::Collection::FromJSON(kLinks);
  // SaveCollection returns an error value that tests true on failure, the same way Bootstrap's
  // does.
  if (!def.ok() || app.Records().SaveCollection(*def)) {
    std::fprintf(stderr, "collection failed\n");
    return 1;
  }

  // The broker checks each delivery with the access rules built from this app. Start comes before
  // the hook below is bound, so no Publish reaches a broker that has not started.
  ormund::realtime::Broker broker(ormund::apis::NewRealtimeAccess(app));
  broker.Start();
  // Runs for every committed record change. It hands the action and record to the broker, then
  // continues the hook chain with e.Next().
  app.OnRecordChange().Bind([&](ormund::core::RecordEvent& e) {
    broker.Publish(e.action, e.record);
    return e.Next();
  });

  const long rssBefore = rssKiB();
  std::mutex mu;
  std::vector<double> latencies;  // microseconds
  latencies.reserve(static_cast<size_t>(clients) * saves);
  // Holds the steady_clock tick count of the save in progress. The notify callbacks read it from
  // other threads, hence the atomic. The /1000.0 below turns ticks into microseconds when the
  // clock counts nanoseconds.
  std::atomic<Clock::rep> committedAt{0};
  std::atomic<int> received{0};
  std::vector<std::shared_ptr<ormund::realtime::Client>> all;
  for (int i = 0; i < clients; i++) {
    auto c = broker.Register();
    // The queue is emptied before the notify hook is installed. Anything queued at registration
    // therefore never counts as a delivery.
    c->Drain();
    ormund::realtime::Client* raw = c.get();
    // The client object is kept alive by `all`, so the raw pointer stays valid for the whole run.
    // Each wake-up measures now minus committedAt, empties the client's queue, and records the
    // latency under mu. The mutex is needed because callbacks can run concurrently.
    c->SetNotify([&, raw] {
      auto now = Clock::now().time_since_epoch().count();
      double us = static_cast<double>(now - committedAt.load()) / 1000.0;
      raw->Drain();
      std::lock_guard<std::mutex> l(mu);
      latencies.push_back(us);
      received++;
    });
    // A failed subscription ends the run with exit code 1 and prints nothing.
    if (auto e = broker.Subscribe(c->Id(), {"links"}, nullptr)) return 1;
    all.push_back(std::move(c));
  }
  // The difference from rssBefore is the memory cost of the registered, subscribed clients.
  const long rssClients = rssKiB();

  auto start = Clock::now();
  for (int i = 0; i < saves; i++) {
    auto r = app.Records().NewRecord("links");
    r->SetText("initial_url", "https://example.com/" + std::to_string(i));
    r->SetText("status", "pending");
    // Each save should bring exactly one delivery per client. Waiting for this target keeps saves
    // from overlapping, so every latency refers to a single committedAt. Example: with 1000
    // clients after 3 saves, received is 3000 and expect is 4000.
    const int expect = received.load() + clients;
    // The stamp must be set before SaveRecord is called, because the notifications can fire before
    // SaveRecord returns.
    committedAt = Clock::now().time_since_epoch().count();  // the listener runs right after the commit
    if (auto e = app.Records().SaveRecord(*r)) {
      std::fprintf(stderr, "save: %s\n", e.Text().c_str());
      return 1;
    }
    while (received.load() < expect) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // Total wall time for all saves, including the waits for delivery.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  // Takes the element at floor(p × count), clamped to the last one. With 200000 latencies, p=0.99
  // reads index 198000 and p=0.50 reads index 100000.
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))]; };
  std::printf("clients %d, saves %d, events %zu in %.2f s\n", clients, saves, latencies.size(), seconds);
  std::printf("delivery after commit: p50 %.0f us, p99 %.0f us, max %.0f us\n", pct(0.50), pct(0.99),
              latencies.back());
  std::printf("RSS: %ld KiB before clients, %ld KiB with %d clients, %ld KiB after the run\n", rssBefore,
              rssClients, clients, rssKiB());
  // The broker is stopped before the app's bootstrap state is reset and its data directory is
  // deleted.
  broker.Stop();
  app.ResetBootstrapState();
  std::filesystem::remove_all(dir);
  return 0;
}

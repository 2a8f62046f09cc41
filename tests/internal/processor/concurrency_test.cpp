/*
 * Stresses the processor API from many threads at once. Worker threads call Advance and Rerun on
 * records in an in-memory store, and the API runs executor functions from the registry. All the
 * while a mutator thread rebuilds the orchestrator's phase tables through WithTables. The phase
 * bodies share a per-record table of counters that catches two runs of one record overlapping, and
 * the workers keep what each successful call returned. Workers are joined before the mutator is
 * told to stop, so the tables change for the whole run, and every check comes after all threads
 * have ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "internal/processor/api.h"
#include "tests/internal/processor/api_test_peer.h"
#include "tests/internal/processor/mem_store.h"
#include "tests/testing/matchers.h"

namespace processor {
namespace {

using processor_test::MemStore;
using processor_test::Row;
using testing_util::IsOk;

constexpr int kWorkers = 8;
constexpr int kRecords = 100;
constexpr int kCallsPerWorker = 300;

// Shared by the phase bodies, which write inFlight and maxInFlight, and the workers, which write
// successes and returnedSizes.
struct PerRecord {
  std::atomic<int> inFlight = 0;
  std::atomic<int> maxInFlight = 0;
  std::atomic<int> successes = 0;
  std::mutex mu;
  std::vector<size_t> returnedSizes;  // guarded by mu
};

// Eight threads advance and rerun 100 records at random while another thread keeps registering
// phases and replacing the order, and the route phase itself replaces the order from inside its
// run. Afterwards every record must show exactly its successful calls, each call having seen the
// one before it.
TEST(ProcessorConcurrencyTest, AdvancesWhileTheTablesChange) {
  auto store = std::make_shared<MemStore>();
  auto orch = New(store);
  auto execs = NewExecutorRegistry();
  auto api = NewAPI(orch, execs);

  // Sized once before any thread starts, so the references taken from it by the threads never
  // move.
  std::vector<PerRecord> recs(kRecords);
  auto idOf = [](int i) { return "rec" + std::to_string(i); };
  // Inverse of idOf: the three-character prefix is dropped, so "rec42" gives 42.
  auto indexOf = [](const std::string& id) { return std::stoi(id.substr(3)); };
  for (int i = 0; i < kRecords; ++i) {
    store->Put({idOf(i), "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  }

  std::atomic<int> runs = 0;
  auto phaseBody = [&](const std::string& phase, Record& rec) {
    PerRecord& pr = recs[indexOf(rec.GetID())];
    int now = ++pr.inFlight;
    int prev = pr.maxInFlight.load();
    // Raises maxInFlight to now only when now is larger. On failure compare_exchange_weak reloads
    // prev, so the loop ends once the stored maximum is at least now.
    while (now > prev && !pr.maxInFlight.compare_exchange_weak(prev, now)) {
    }
    // Yielding while inFlight is raised widens the window in which a second run of the same record
    // would be counted.
    std::this_thread::yield();
    --pr.inFlight;
    ExecutorResult res;
    // One counter across all records and phases, so every tenth run fails, and which record it
    // hits depends on the interleaving.
    if (++runs % 10 == 0) {
      res.Error = Error::New("phase " + phase + " failed");
    } else {
      // The data holds how many phases the record had completed when this phase ran.
      res.Data = Json{{phase, static_cast<double>(rec.GetCompletedPhases().size())}};
    }
    return res;
  };
  auto makeExec = [&](const std::string& phase) {
    // phase is captured by value because the executor outlives this call; phaseBody is reached by
    // reference.
    return MakeExecutorFunc([&, phase](Record& rec) { return phaseBody(phase, rec); });
  };

  // The route phase: plugs the newest generated phase in behind itself, as one step.
  std::atomic<int> newest = -1;
  ASSERT_THAT(orch->RegisterPhase({"route", {}}), IsOk());
  ASSERT_THAT(orch->SetOrder({"route"}), IsOk());
  execs->Register("route", MakeExecutorFunc([&](Record& rec) {
    // newest stays -1 until the mutator finishes its first generation, and until then route leaves
    // the order alone.
    int g = newest.load();
    if (g >= 0) {
      Error err = orch->WithTables([&](Orchestrator::Tables& t) {
        return t.SetOrder({"route", "gen" + std::to_string(g)});
      });
      // A failed SetOrder becomes this phase's error, which the workers would count as unexpected.
      if (err) return ExecutorResult{std::nullopt, err};
    }
    return phaseBody("route", rec);
  }));

  std::atomic<bool> stop = false;
  std::atomic<int> generated = 0;
  std::thread mutator([&] {
    // Fixed seeds make each thread's choices repeatable, though not the interleaving between
    // threads.
    std::mt19937 rng(7);
    for (int g = 0; !stop; ++g) {
      std::string name = "gen" + std::to_string(g);
      Error err = orch->WithTables([&](Orchestrator::Tables& t) -> Error {
        if (Error e = t.RegisterPhase({name, {"route"}})) return e;
        execs->Register(name, makeExec(name));
        std::vector<std::string> order = {"route", name};
        // Half the time an earlier generation is appended. rng() % g is in [0, g), so for g = 3
        // one of gen0 to gen2.
        if (g > 0 && rng() % 2) order.push_back("gen" + std::to_string(rng() % g));
        return t.SetOrder(order);
      });
      EXPECT_THAT(err, IsOk());
      // About one generation in 25 also clears the order and then restores it.
      if (rng() % 25 == 0) {
        // Now and then no phases at all, for a moment: the next step brings an order back, so a
        // preempted mutator never leaves the workers with an empty order for long.
        EXPECT_THAT(orch->SetOrder({}), IsOk());
        EXPECT_THAT(orch->SetOrder({"route", name}), IsOk());
      }
      // The name is already registered by now, so a second registration must be refused.
      EXPECT_FALSE(orch->RegisterPhase({name, {}}).ok());
      // newest is published only after the phase and its executor exist, so route never names an
      // unregistered phase.
      newest = g;
      generated = g + 1;
      std::this_thread::yield();
    }
  });

  std::atomic<int> unexpected = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      for (int k = 0; k < kCallsPerWorker; ++k) {
        int i = static_cast<int>(rng() % kRecords);
        // About one call in eight is a Rerun.
        bool rerun = rng() % 8 == 0;
        auto got = rerun ? api->Rerun(idOf(i)) : api->Advance(idOf(i));
        PerRecord& pr = recs[i];
        if (got.ok()) {
          ++pr.successes;
          std::lock_guard lock(pr.mu);
          pr.returnedSizes.push_back((*got)->GetCompletedPhases().size());
          continue;
        }
        const std::string& text = got.error().Text();
        // Only these are accepted: an empty order, a rerun with nothing completed, and the "phase
        // X failed" errors from phaseBody. The size check keeps the suffix comparison in range.
        bool expected = text == "no phases registered" || text == "no completed phases to rerun" ||
                        (text.rfind("phase ", 0) == 0 && text.size() > 7 &&
                         text.compare(text.size() - 7, 7, " failed") == 0);
        if (!expected) {
          ++unexpected;
          ADD_FAILURE() << "unexpected error: " << text;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  // Set only after every worker has finished, so the mutator runs for the whole time the workers
  // call.
  stop = true;
  mutator.join();

  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(generated, 1);
  // Once all calls are done the per-record lock table must hold no entries.
  EXPECT_EQ(APITestPeer::LockEntries(*api), 0u);
  for (const auto& name : orch->Order()) EXPECT_TRUE(orch->Phase(name).has_value()) << name;

  int totalSuccesses = 0;
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(idOf(i));
    PerRecord& pr = recs[i];
    EXPECT_LE(pr.maxInFlight.load(), 1) << "two phases of one record overlapped";
    auto row = store->Peek(idOf(i));
    ASSERT_TRUE(row.has_value());
    size_t done = row->completed ? row->completed->size() : 0;
    // Each successful call must add exactly one completed phase to the stored row.
    EXPECT_EQ(done, static_cast<size_t>(pr.successes.load()));
    // Each successful call saw every earlier one: the sizes it returned are 1, 2, ..., n.
    std::set<size_t> sizes(pr.returnedSizes.begin(), pr.returnedSizes.end());
    // No two successful calls of one record may return the same count.
    EXPECT_EQ(sizes.size(), pr.returnedSizes.size());
    if (!sizes.empty()) {
      EXPECT_EQ(*sizes.begin(), 1u);
      EXPECT_EQ(*sizes.rbegin(), done);
    }
    if (row->completed) {
      for (const auto& p : *row->completed) EXPECT_TRUE(orch->Phase(p).has_value()) << p;
    }
    if (row->current) {
      EXPECT_TRUE(orch->Phase(*row->current).has_value()) << *row->current;
    }
    // A record may still be pending only if no phase of it ever completed.
    EXPECT_TRUE(row->status == "processing" || row->status == "completed" || row->status == "failed" ||
                (row->status == "pending" && done == 0))
        << row->status;
    totalSuccesses += pr.successes;
  }
  // More than half of the 8 × 300 = 2400 calls must succeed, that is, over 1200.
  EXPECT_GT(totalSuccesses, kWorkers * kCallsPerWorker / 2);
}

}  // namespace
}  // namespace processor

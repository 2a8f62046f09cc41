/*
 * Tests processor::API's Advance and Rerun, which run a record's phases. The API sits on an
 * Orchestrator over an in-memory MemStore, which holds the registered phases and their order, and
 * an ExecutorRegistry mapping phase names to executor functions. Tests put Rows in the store,
 * register executors, then compare the returned record, the stored row, and the row an executor
 * saw while running. They cover the state transitions, early errors that write nothing, store
 * failures before and after a phase, per-record locking with a bounded wait, and the callback for
 * failures that cannot be saved. APITestPeer::LockEntries counts the per-record lock entries still
 * held; it must return to zero once calls finish.
 */
#include "internal/processor/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/internal/processor/api_test_peer.h"
#include "tests/internal/processor/mem_store.h"
#include "tests/testing/matchers.h"

namespace processor {
namespace {

using processor_test::ErrNoRows;
using processor_test::MemStore;
using processor_test::Names;
using processor_test::Row;
using testing_util::ErrorText;
using testing_util::IsOk;

// Phase names for the walk test; the route phase registers kFetch itself at run time.
const std::string kRoute = "route_fetcher";
const std::string kFetch = "fetch:direct_access:fetch";

class APITest : public ::testing::Test {
 protected:
  // p2 depends on p1 here, and the order runs p1 then p2.
  APITest() {
    EXPECT_THAT(orch_->RegisterPhase({"p1", {}}), IsOk());
    EXPECT_THAT(orch_->RegisterPhase({"p2", {"p1"}}), IsOk());
    EXPECT_THAT(orch_->SetOrder(Names({"p1", "p2"})), IsOk());
  }

  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  // Declaration order matters: orch_ is built over store_, and api_ over orch_ and execs_.
  std::shared_ptr<Orchestrator> orch_ = New(store_);
  std::shared_ptr<ExecutorRegistry> execs_ = NewExecutorRegistry();
  std::shared_ptr<API> api_ = NewAPI(orch_, execs_);
};

enum class Exec { kSucceeds, kFails, kMissing };
enum class Op { kAdvance, kRerun };

TEST_F(APITest, StateTable) {
  // Rows list id, status, current phase, completed phases, phase results and error message, in
  // that order.
  const Row fresh{"r", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const Row onP2{"r", "failed", "p2", Names({"p1"}), Json{{"p1", 1}}, "old"};
  const Row done{"r", "completed", std::nullopt, Names({"p1", "p2"}), Json{{"p1", 1}}, std::nullopt};
  struct Case {
    const char* name;
    Op op;
    Row stored;
    Exec exec;
    Row whileRunning;    // the stored row the executor sees in the store
    const char* err;     // "" for success
    Row want;
  } cases[] = {
      {"advance, no current phase, succeeds", Op::kAdvance, fresh, Exec::kSucceeds,
       {"r", "processing", "p1", std::nullopt, std::nullopt, std::nullopt}, "",
       {"r", "processing", "p2", Names({"p1"}), Json{{"ran", "p1"}}, std::nullopt}},
      {"advance, no current phase, fails", Op::kAdvance, fresh, Exec::kFails,
       {"r", "processing", "p1", std::nullopt, std::nullopt, std::nullopt}, "phase p1 broke",
       {"r", "failed", "p1", std::nullopt, std::nullopt, "phase p1 broke"}},
      {"advance, no current phase, no executor", Op::kAdvance, fresh, Exec::kMissing, {},
       "executor not found for phase: p1",
       {"r", "processing", "p1", std::nullopt, std::nullopt, std::nullopt}},
      {"advance, current phase set, succeeds", Op::kAdvance, onP2, Exec::kSucceeds, onP2, "",
       {"r", "completed", std::nullopt, Names({"p1", "p2"}), Json{{"p1", 1}, {"ran", "p2"}}, "old"}},
      {"advance, current phase set, fails", Op::kAdvance, onP2, Exec::kFails, onP2, "phase p2 broke",
       {"r", "failed", "p2", Names({"p1"}), Json{{"p1", 1}}, "phase p2 broke"}},
      {"advance, current phase set, no executor", Op::kAdvance, onP2, Exec::kMissing, {},
       "executor not found for phase: p2", onP2},
      {"rerun succeeds", Op::kRerun, done, Exec::kSucceeds,
       {"r", "processing", "p2", Names({"p1", "p2"}), Json{{"p1", 1}}, std::nullopt}, "",
       {"r", "processing", std::nullopt, Names({"p1", "p2", "p2"}), Json{{"p1", 1}, {"ran", "p2"}},
        std::nullopt}},
      {"rerun fails", Op::kRerun, done, Exec::kFails,
       {"r", "processing", "p2", Names({"p1", "p2"}), Json{{"p1", 1}}, std::nullopt}, "phase p2 broke",
       {"r", "failed", "p2", Names({"p1", "p2"}), Json{{"p1", 1}}, "phase p2 broke"}},
      {"rerun, no executor", Op::kRerun, done, Exec::kMissing, {}, "executor not found for phase: p2",
       {"r", "processing", "p2", Names({"p1", "p2"}), Json{{"p1", 1}}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is rebuilt per case, so no store rows, phases or executors leak between cases.
    // Here p2 has no dependency, unlike in the fixture.
    store_ = std::make_shared<MemStore>();
    orch_ = New(store_);
    execs_ = NewExecutorRegistry();
    api_ = NewAPI(orch_, execs_);
    ASSERT_THAT(orch_->RegisterPhase({"p1", {}}), IsOk());
    ASSERT_THAT(orch_->RegisterPhase({"p2", {}}), IsOk());
    ASSERT_THAT(orch_->SetOrder(Names({"p1", "p2"})), IsOk());
    store_->Put(c.stored);

    Error phaseErr;
    std::optional<Row> seen;
    if (c.exec != Exec::kMissing) {
      // phase is a copy, captured by value, so each registered executor keeps its own name. seen
      // and phaseErr are captured by reference so the test can read them after the call.
      for (const std::string phase : {"p1", "p2"}) {
        execs_->Register(phase, MakeExecutorFunc([&, phase, exec = c.exec](Record& rec) {
          seen = store_->Peek(rec.GetID());
          ExecutorResult res;
          if (exec == Exec::kFails) {
            phaseErr = Error::New("phase " + phase + " broke");
            res.Error = phaseErr;
            // Data is set on failure only to show that it is ignored: the wanted rows keep the
            // results unchanged.
            res.Data = Json{{"ignored", true}};
          } else {
            res.Data = Json{{"ran", phase}};
          }
          return res;
        }));
      }
    }
    auto got = c.op == Op::kAdvance ? api_->Advance("r") : api_->Rerun("r");
    if (*c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
      if (c.exec == Exec::kFails) {
        // Compares error identity, not just text: the executor's Error object is returned
        // unwrapped.
        EXPECT_TRUE(got.error() == phaseErr) << "the executor's error itself";
      }
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(static_cast<processor_test::MemRecord&>(**got).row(), c.want);
    }
    if (c.exec != Exec::kMissing) {
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, c.whileRunning);
    }
    // The stored row must equal the returned row, including for the error cases.
    EXPECT_EQ(store_->Peek("r"), c.want);
  }
}

TEST_F(APITest, NothingWrittenOnEarlyErrors) {
  // Not found: the store's error itself.
  for (auto op : {&API::Advance, &API::Rerun}) {
    // A pointer to member lets one loop drive both Advance and Rerun.
    auto got = ((*api_).*op)("missing");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error() == ErrNoRows);
  }
  // Empty order.
  ASSERT_THAT(orch_->SetOrder({}), IsOk());
  store_->Put({"r", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_THAT(api_->Advance("r"), ErrorText("no phases registered"));
  // Nothing completed: none and an empty list alike.
  EXPECT_THAT(api_->Rerun("r"), ErrorText("no completed phases to rerun"));
  store_->Put({"e", "completed", std::nullopt, Names({}), std::nullopt, std::nullopt});
  EXPECT_THAT(api_->Rerun("e"), ErrorText("no completed phases to rerun"));
  // No save and no lingering lock entry: every early error returns before anything is written.
  EXPECT_EQ(store_->saves(), 0);
  EXPECT_EQ(APITestPeer::LockEntries(*api_), 0u);
}

TEST_F(APITest, StoreFailuresAroundThePhase) {
  std::atomic<int> runs = 0;
  // Counts runs, so the tests can show whether a phase ran at all.
  auto ok = MakeExecutorFunc([&](Record&) {
    ++runs;
    return ExecutorResult{Json{{"n", 1}}, Error()};
  });
  execs_->Register("p1", ok);
  execs_->Register("p2", ok);
  const Row fresh{"r", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Error disk = Error::New("disk full");

  // The save before the phase fails: returned unchanged, the phase does not run.
  for (auto op : {&API::Advance, &API::Rerun}) {
    // The row has p1 completed and no current phase, so Advance starts p1 and Rerun repeats p1.
    // Both must first save the processing state, which fails here.
    store_->Put({"r", "completed", std::nullopt, Names({"p1"}), std::nullopt, std::nullopt});
    store_->FailSaves([&]() { return disk; });
    auto got = ((*api_).*op)("r");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error() == disk);
    EXPECT_EQ(runs, 0);
  }

  // The update after the phase fails: its error unchanged.
  int saves = 0;
  // The first save (marking the phase as running) succeeds and the second (the result afterwards)
  // fails. The executor has already run once by then.
  store_->FailSaves([&]() { return ++saves == 2 ? disk : Error(); });
  store_->Put(fresh);
  auto got = api_->Advance("r");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == disk);
  EXPECT_EQ(runs, 1);

  // The record vanishes while its phase runs: UpdateState's wrapped not-found error.
  store_->FailSaves(nullptr);
  int gets = 0;
  // The first Get loads the record; the second, after the phase, finds nothing, and the error
  // comes back wrapped with "record not found: ".
  store_->FailGets([&]() { return ++gets >= 2 ? ErrNoRows : Error(); });
  store_->Put({"q", "processing", "p1", std::nullopt, std::nullopt, std::nullopt});
  got = api_->Advance("q");
  EXPECT_THAT(got, ErrorText("record not found: sql: no rows in result set"));

  // Marking a failure fails too: the caller still gets the executor's error, and nothing reports
  // the failed marking.
  Error phaseErr = Error::New("fetching url: refused");
  // Replaces the counting executor for p1 with one that always fails.
  execs_->Register("p1", MakeExecutorFunc([&](Record&) { return ExecutorResult{std::nullopt, phaseErr}; }));
  store_->FailGets(nullptr);
  store_->FailSaves([&]() { return disk; });
  store_->Put({"f", "processing", "p1", std::nullopt, std::nullopt, std::nullopt});
  got = api_->Advance("f");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == phaseErr);
  // The row still reads processing because the failure could not be written.
  EXPECT_EQ(store_->Peek("f")->status, "processing");
}

// Changes an executor makes to its own record are discarded; only its Data is merged. Here {"a":1}
// joins the stored {"b":2}, and status, phases and error come from the API's own state transition.
TEST_F(APITest, ReturnsTheRecordAsStoredNotTheExecutorsCopy) {
  execs_->Register("p1", MakeExecutorFunc([](Record& rec) {
    rec.SetStatus("scribbled");
    rec.AddCompletedPhase("bogus");
    rec.SetErrorMessage("bogus");
    return ExecutorResult{Json{{"a", 1}}, Error()};
  }));
  store_->Put({"r", "pending", std::nullopt, std::nullopt, Json{{"b", 2}}, std::nullopt});
  auto got = api_->Advance("r");
  ASSERT_THAT(got, IsOk());
  const Row want{"r", "processing", "p2", Names({"p1"}), Json{{"a", 1}, {"b", 2}}, std::nullopt};
  EXPECT_EQ(static_cast<processor_test::MemRecord&>(**got).row(), want);
  EXPECT_EQ(store_->Peek("r"), want);
}

// The walk of a link: the route phase plugs a fetcher's phase in behind itself and sets the order
// (as one step on the tables, from inside its own run), the fetch phase finishes the record, a
// rerun of the last phase leaves the completed list longer than the order.
TEST(APIWalkTest, TwoPhaseWalkAndRerun) {
  auto store = std::make_shared<MemStore>();
  auto orch = New(store);
  auto execs = NewExecutorRegistry();
  auto api = NewAPI(orch, execs);
  ASSERT_THAT(orch->RegisterPhase({kRoute, {}}), IsOk());
  ASSERT_THAT(orch->SetOrder({kRoute}), IsOk());
  int routeRuns = 0, fetchRuns = 0;
  auto fetch = MakeExecutorFunc([&](Record&) {
    ++fetchRuns;
    return ExecutorResult{Json{{"file_ids", Json::array({"f" + std::to_string(fetchRuns)})}}, Error()};
  });
  execs->Register(kRoute, MakeExecutorFunc([&](Record&) {
    ++routeRuns;
    // The route executor changes phases and order in one WithTables step while its own phase is
    // still running. kFetch is registered only if absent, so a later run of the route phase does
    // not fail on a duplicate.
    Error err = orch->WithTables([&](Orchestrator::Tables& t) -> Error {
      if (!t.HasPhase(kFetch)) {
        if (Error e = t.RegisterPhase({kFetch, {kRoute}})) return e;
      }
      execs->Register(kFetch, fetch);
      return t.SetOrder({kRoute, kFetch});
    });
    if (err) return ExecutorResult{std::nullopt, err};
    return ExecutorResult{Json{{"fetcher", "direct_access"}, {"domain", "example.com"}}, Error()};
  }));
  store->Put({"link1", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});

  auto r = api->Advance("link1");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->GetStatus(), "processing");
  EXPECT_EQ((*r)->GetCurrentPhase(), kFetch);
  EXPECT_EQ((*r)->GetCompletedPhases(), Names({"route_fetcher"}));
  // The order grew during the first Advance, and the next current phase is taken from the new
  // order, so it becomes kFetch.
  EXPECT_EQ(orch->Order(), Names({"route_fetcher", "fetch:direct_access:fetch"}));

  r = api->Advance("link1");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->GetStatus(), "completed");
  EXPECT_EQ((*r)->GetCurrentPhase(), std::nullopt);
  EXPECT_EQ((*r)->GetCompletedPhases(), Names({"route_fetcher", "fetch:direct_access:fetch"}));
  // Results from the two phases are merged into one object.
  EXPECT_EQ(*(*r)->GetPhaseResults(),
            (Json{{"domain", "example.com"}, {"fetcher", "direct_access"}, {"file_ids", {"f1"}}}));

  r = api->Rerun("link1");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->GetStatus(), "processing");
  EXPECT_EQ((*r)->GetCurrentPhase(), std::nullopt);
  // The rerun repeats the last completed phase, kFetch, giving three entries. Its second run
  // writes file_ids ["f2"], which replaces the key from the first run.
  EXPECT_EQ((*r)->GetCompletedPhases().size(), 3u);
  EXPECT_EQ((*r)->GetCompletedPhases().back(), kFetch);
  EXPECT_EQ((*(*r)->GetPhaseResults())["file_ids"], Json::array({"f2"}));

  // With no current phase the next advance starts again from the first phase of the order.
  r = api->Advance("link1");
  ASSERT_THAT(r, IsOk());
  // The route phase ran a second time and kFetch was appended again, so four phases are completed.
  EXPECT_EQ(routeRuns, 2);
  EXPECT_EQ((*r)->GetCurrentPhase(), kFetch);
  EXPECT_EQ((*r)->GetCompletedPhases().size(), 4u);
  EXPECT_EQ(APITestPeer::LockEntries(*api), 0u);
}

// A long phase of one record holds only that record's lock: another record advances meanwhile,
// its phase changing the tables, and a second call on the first record waits for the first call.
TEST_F(APITest, RecordsRunInParallelAndOneRecordInTurn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inSlow = 0, maxInSlow = 0, slowRuns = 0;
  // The fast record's phase changes the tables while the slow one is still blocked, which shows a
  // running phase does not hold the tables.
  execs_->Register("p1", MakeExecutorFunc([&](Record& rec) {
    if (rec.GetID() == "slow") {
      int now = ++inSlow;
      maxInSlow = std::max(maxInSlow.load(), now);
      // Only the first run of slow blocks, for at most 10 seconds; the queued Rerun finishes at
      // once after it.
      if (++slowRuns == 1) released.wait_for(std::chrono::seconds(10));
      --inSlow;
    } else {
      EXPECT_THAT(orch_->WithTables([](Orchestrator::Tables& t) { return t.RegisterPhase({"p3", {}}); }),
                  IsOk());
    }
    return ExecutorResult{Json::object(), Error()};
  }));
  store_->Put({"slow", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  store_->Put({"fast", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt});

  auto first = std::async(std::launch::async, [&] { return api_->Advance("slow"); });
  while (slowRuns == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return api_->Rerun("slow"); });

  auto fast = std::async(std::launch::async, [&] { return api_->Advance("fast"); });
  ASSERT_EQ(fast.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "another record's call waited for a running phase";
  EXPECT_THAT(fast.get(), IsOk());
  // After 50 ms the Rerun is still waiting behind the first call on the same record.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Only slow's lock entry remains; fast's was dropped when its call finished.
  EXPECT_EQ(APITestPeer::LockEntries(*api_), 1u);

  release.set_value();
  EXPECT_THAT(first.get(), IsOk());
  auto rerun = second.get();
  ASSERT_THAT(rerun, IsOk());
  // The Advance completed p1 and the Rerun repeated it, so p1 appears twice.
  EXPECT_EQ((*rerun)->GetCompletedPhases(), Names({"p1", "p1"}));
  // At no point did two calls run slow's phase at the same time.
  EXPECT_EQ(maxInSlow, 1);
  EXPECT_EQ(APITestPeer::LockEntries(*api_), 0u);
}

}  // namespace
}  // namespace processor

namespace processor {
namespace {

// A phase that never ends holds its own call only: a later call on the same record gives up after
// the bounded wait with the busy error, and calls on other records are not held at all.
TEST(APILockTest, WaitForABusyRecordIsBounded) {
  auto store = std::make_shared<MemStore>();
  auto orch = New(store);
  auto execs = NewExecutorRegistry();
  API::Options opts;
  // A busy record is waited for at most 200 ms before the call gives up.
  opts.LockWait = std::chrono::milliseconds(200);
  auto api = NewAPI(orch, execs, opts);
  ASSERT_THAT(orch->RegisterPhase({"p1", {}}), IsOk());
  ASSERT_THAT(orch->SetOrder(Names({"p1"})), IsOk());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  execs->Register("p1", MakeExecutorFunc([&](Record& rec) {
    if (rec.GetID() == "stuck") released.wait();
    return ExecutorResult{Json::object(), Error()};
  }));
  store->Put({"stuck", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  store->Put({"other", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});

  auto first = std::async(std::launch::async, [&] { return api->Advance("stuck"); });
  // Gives the first call time to take the lock and block in its phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto op : {&API::Advance, &API::Rerun}) {
    auto start = std::chrono::steady_clock::now();
    auto r = (api.get()->*op)("stuck");
    // The call must have waited out the wait bound, with 10 ms of slack for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ErrorText("record stuck is busy: another advance or rerun of this record is still running"));
    // The busy error can be recognised by ErrRecordBusy through ormund::Is, as well as by its
    // text.
    EXPECT_TRUE(ormund::Is(r.error(), ErrRecordBusy));
  }
  // Another record is not held by the stuck one.
  EXPECT_THAT(api->Advance("other"), IsOk());
  release.set_value();
  EXPECT_THAT(first.get(), IsOk());
  EXPECT_THAT(api->Advance("stuck"), IsOk()) << "the record is free again";
}

TEST(APILockTest, AFailureThatCannotBeSavedIsReported) {
  auto store = std::make_shared<MemStore>();
  auto orch = New(store);
  auto execs = NewExecutorRegistry();
  std::vector<std::string> reported;
  API::Options opts;
  // Called with the record id, the phase's error and the save error when the failure cannot be
  // stored.
  opts.OnUnsavedFailure = [&](const std::string& id, const Error& phaseErr, const Error& saveErr) {
    reported.push_back(id + " | " + phaseErr.Text() + " | " + saveErr.Text());
  };
  auto api = NewAPI(orch, execs, opts);
  ASSERT_THAT(orch->RegisterPhase({"p1", {}}), IsOk());
  ASSERT_THAT(orch->SetOrder(Names({"p1"})), IsOk());
  execs->Register("p1", MakeExecutorFunc([&](Record&) {
    // Saves start failing only from inside the phase, so the save before it succeeded and only the
    // failure marking is refused.
    store->FailSaves([] { return Error::New("disk full"); });
    return ExecutorResult{std::nullopt, Error::New("phase broke")};
  }));
  store->Put({"r", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto r = api->Advance("r");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ErrorText("phase broke"));
  // The caller still gets the phase's error, and the save error reaches only the callback, once.
  EXPECT_EQ(reported, std::vector<std::string>{"r | phase broke | disk full"});
}

}  // namespace
}  // namespace processor

// Two APIs over one store stand for two nodes: the cross-node lock keeps their calls on one
// record apart, and PreparePhase lets a node run a phase that another node's tables held.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/processor/api.h"
#include "tests/internal/processor/mem_store.h"
#include "tests/testing/matchers.h"

namespace processor {
namespace {

using processor_test::MemStore;
using processor_test::Names;
using testing_util::ErrorText;
using testing_util::IsOk;
using namespace std::chrono_literals;

// The lock table other processes would share (a database's advisory locks), in memory.
// LoseSession stands for the node's lock connection dropping: every lock held so far reports
// itself lost; locks taken afterwards hold on a new session.
class FakeCrossNodeLock : public CrossNodeLock {
  class Slot : public Held {
   public:
    Slot(FakeCrossNodeLock& l, std::string id) : l_(l), id_(std::move(id)), session_(l.session_) {}
    ~Slot() override {
      std::lock_guard<std::mutex> g(l_.mu_);
      l_.held_.erase(id_);
      l_.cv_.notify_all();
    }
    bool Lost() const override { return session_ != l_.session_; }

   private:
    FakeCrossNodeLock& l_;
    std::string id_;
    const int session_;
  };

 public:
  ormund::Result<std::unique_ptr<Held>> Acquire(const std::string& id, std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> g(mu_);
    if (fail_) return fail_;
    if (!cv_.wait_for(g, wait, [&] { return !held_.count(id); })) {
      return ormund::Errorf("held elsewhere: %w", ErrRecordBusy);
    }
    held_.insert(id);
    return std::unique_ptr<Held>(std::make_unique<Slot>(*this, id));
  }
  void Fail(Error e) {
    std::lock_guard<std::mutex> g(mu_);
    fail_ = std::move(e);
  }
  void LoseSession() { ++session_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  Error fail_;
  std::atomic<int> session_{0};
};

// One node: its own tables and executors over the shared store and lock.
struct Node {
  Node(std::shared_ptr<MemStore> store, std::shared_ptr<CrossNodeLock> lock, API::Options opts = {})
      : orch(New(store)), execs(NewExecutorRegistry()) {
    opts.CrossNode = std::move(lock);
    api = NewAPI(orch, execs, std::move(opts));
  }
  std::shared_ptr<Orchestrator> orch;
  std::shared_ptr<ExecutorRegistry> execs;
  std::shared_ptr<API> api;
};

TEST(CrossNodeTest, CallsOnOneRecordThroughTwoNodesNeverOverlap) {
  auto store = std::make_shared<MemStore>();
  auto lock = std::make_shared<FakeCrossNodeLock>();
  std::atomic<int> running{0}, most{0}, runs{0};
  Node nodes[2] = {Node(store, lock), Node(store, lock)};
  for (auto& n : nodes) {
    ASSERT_THAT(n.orch->RegisterPhase({"p1", {}}), IsOk());
    ASSERT_THAT(n.orch->SetOrder(Names({"p1"})), IsOk());
    n.execs->Register("p1", MakeExecutorFunc([&](Record&) {
      int now = ++running;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(5ms);
      --running;
      ++runs;
      return ExecutorResult{Json::object(), Error()};
    }));
  }
  store->Put({"r", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_THAT(nodes[t % 2].api->Advance("r"), IsOk());
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(runs.load(), 40);
  EXPECT_EQ(most.load(), 1);
}

TEST(CrossNodeTest, BusyElsewhereAndLockFailures) {
  auto store = std::make_shared<MemStore>();
  auto lock = std::make_shared<FakeCrossNodeLock>();
  API::Options opts;
  opts.LockWait = 100ms;
  Node node(store, lock, opts);
  ASSERT_THAT(node.orch->RegisterPhase({"p1", {}}), IsOk());
  ASSERT_THAT(node.orch->SetOrder(Names({"p1"})), IsOk());
  node.execs->Register("p1", MakeExecutorFunc([](Record&) { return ExecutorResult{Json::object(), Error()}; }));
  store->Put({"r", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});

  {
    auto elsewhere = lock->Acquire("r", 0ms);  // another node runs a phase of r
    ASSERT_THAT(elsewhere, IsOk());
    auto r = node.api->Advance("r");
    EXPECT_THAT(r, ErrorText("record r is busy: another advance or rerun of this record is still running"));
    EXPECT_TRUE(ormund::Is(r.error(), ErrRecordBusy));
    EXPECT_EQ(store->Peek("r")->status, "pending") << "nothing is written without the lock";
  }
  EXPECT_THAT(node.api->Advance("r"), IsOk());

  lock->Fail(Error::New("lock store unreachable"));
  EXPECT_THAT(node.api->Advance("r"), ErrorText("lock store unreachable"));
}

// A node whose lock session dropped while a phase ran may already have lost the record to
// another node: the phase's outcome is not recorded, the caller is told so, and the next call, on
// a fresh session, runs the phase again.
TEST(CrossNodeTest, APhaseWhoseLockWasLostRecordsNothing) {
  using processor_test::Row;
  struct Case {
    const char* name;
    bool phaseFails;
    bool loseWhileRecording;  // lost while the outcome was being written, just before the commit
  } cases[] = {
      {"the phase succeeded", false, false},
      {"the phase failed", true, false},
      {"lost while the outcome was being written", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemStore>();
    auto lock = std::make_shared<FakeCrossNodeLock>();
    int unsaved = 0;
    API::Options opts;
    opts.OnUnsavedFailure = [&](const std::string&, const Error&, const Error&) { ++unsaved; };
    Node node(store, lock, opts);
    ASSERT_THAT(node.orch->RegisterPhase({"p1", {}}), IsOk());
    ASSERT_THAT(node.orch->SetOrder(Names({"p1"})), IsOk());
    int runs = 0;
    node.execs->Register("p1", MakeExecutorFunc([&](Record&) {
      if (++runs > 1) return ExecutorResult{Json{{"run", runs}}, Error()};
      if (c.loseWhileRecording) {
        store->FailSaves([&] {
          lock->LoseSession();
          return Error();
        });
      } else {
        lock->LoseSession();
      }
      if (c.phaseFails) return ExecutorResult{std::nullopt, Error::New("phase broke")};
      return ExecutorResult{Json{{"run", 1}}, Error()};
    }));
    store->Put({"r", "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt});

    auto r = node.api->Advance("r");
    store->FailSaves(nullptr);
    EXPECT_THAT(r, ErrorText("record r: the lock held across processes was lost while the phase ran; "
                             "its outcome was not recorded"));
    EXPECT_TRUE(!r.ok() && ormund::Is(r.error(), ErrLockLost));
    EXPECT_EQ(store->Peek("r"), (Row{"r", "processing", "p1", std::nullopt, std::nullopt, std::nullopt}))
        << "as saved before the phase ran";
    EXPECT_EQ(unsaved, 0) << "a lost lock is not a failure to save";

    auto again = node.api->Advance("r");
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(store->Peek("r")->status, "completed");
    EXPECT_EQ(store->Peek("r")->completed, Names({"p1"}));
  }
}

TEST(CrossNodeTest, APhaseSetUpByAnotherNodeIsPreparedOnDemand) {
  // Node A routed the record: its current phase is "fetch", which only A's tables know.
  auto store = std::make_shared<MemStore>();
  store->Put({"r", "processing", "fetch", std::vector<std::string>{"route"},
              Json{{"fetcher", "f"}}, std::nullopt});
  auto ok = [](Record&) { return ExecutorResult{Json{{"fetched", true}}, Error()}; };

  struct Case {
    const char* name;
    bool prepares;     // PreparePhase registers the phase and the order
    Error prepareErr;  // what PreparePhase returns
    const char* wantErr;
  } cases[] = {
      {"no hook: the phase is unknown here", false, Error(), "executor not found for phase: fetch"},
      {"the hook fails", false, Error::New("no such fetcher"), "no such fetcher"},
      {"the hook rebuilds the tables", true, Error(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    API::Options opts;
    auto orch = New(store);
    auto execs = NewExecutorRegistry();
    ASSERT_THAT(orch->RegisterPhase({"route", {}}), IsOk());
    ASSERT_THAT(orch->SetOrder(Names({"route"})), IsOk());
    std::string sawFetcher;
    if (c.prepares || c.prepareErr) {
      opts.PreparePhase = [&](const Record& rec, const std::string& phase) -> Error {
        sawFetcher = rec.GetPhaseResults()->value("fetcher", "");
        if (c.prepareErr) return c.prepareErr;
        EXPECT_EQ(phase, "fetch");
        execs->Register("fetch", MakeExecutorFunc(ok));
        return orch->WithTables([](Orchestrator::Tables& t) -> Error {
          if (Error e = t.RegisterPhase({"fetch", {}})) return e;
          return t.SetOrder(Names({"route", "fetch"}));
        });
      };
    }
    auto api = NewAPI(orch, execs, opts);
    auto r = api->Advance("r");
    if (c.wantErr) {
      EXPECT_THAT(r, ErrorText(c.wantErr));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(sawFetcher, "f");
    auto row = store->Peek("r");
    EXPECT_EQ(row->status, "completed") << "the order came back with the phase";
    EXPECT_EQ(row->completed, Names({"route", "fetch"}));
  }
}

}  // namespace
}  // namespace processor

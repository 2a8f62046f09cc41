// NodeLocks and Notifier: two Databases opened on one PostgreSQL database stand for two nodes.
// On SQLite both are local no-ops, checked once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/db/node_lock.h"
#include "ormund/db/notify.h"
#include "tests/testing/matchers.h"
#include "tests/testing/postgres.h"
#include "tests/testing/temp_dir.h"

namespace ormund::db {
namespace {

using testing_util::ErrorIs;
using testing_util::ErrorText;
using testing_util::IsOk;
using testing_util::PostgresTestDb;
using namespace std::chrono_literals;

// Messages received by one listener, waited for by the test.
class Inbox {
 public:
  Notifier::Handler handler() {
    return [this](std::string_view p) {
      std::lock_guard<std::mutex> l(mu_);
      got_.emplace_back(p);
      cv_.notify_all();
    };
  }
  // True once n messages have come within d.
  bool waitFor(size_t n, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

class NodeLocksNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << PostgresTestDb::kSkipMessage;
    pg_ = std::make_unique<PostgresTestDb>();
    ASSERT_EQ(pg_->error(), "");
    a_ = open();
    b_ = open();
    ASSERT_TRUE(a_ && b_);
  }

  std::unique_ptr<Database> open() {
    Options o;
    o.url = pg_->url();
    o.maxOpen = 2;
    o.maxIdle = 1;
    auto r = Database::Open(o);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Ends the sessions of the test database named appName (as a crash or network cut would).
  void terminate(const std::string& appName) {
    ASSERT_EQ(PostgresTestDb::AdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                        "WHERE datname = '" + pg_->name() +
                                        "' AND application_name = '" + appName + "'"),
              "");
  }

  std::unique_ptr<PostgresTestDb> pg_;
  std::unique_ptr<Database> a_, b_;
};

TEST_F(NodeLocksNotifyTest, LockExcludesOtherNodesUntilReleased) {
  auto la = NewNodeLocks(*a_);
  auto lb = NewNodeLocks(*b_);
  auto held = la->Acquire("link:1", 0ms);
  ASSERT_THAT(held, IsOk());

  auto busy = lb->Acquire("link:1", 50ms);
  EXPECT_THAT(busy, ErrorIs(ErrLockBusy));
  EXPECT_THAT(busy, ErrorText("lock \"link:1\": the lock is held by another node"));
  // Other keys are free.
  EXPECT_THAT(lb->Acquire("link:2", 0ms), IsOk());

  // A waiter gets the lock once the holder lets go.
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    held->reset();
  });
  auto start = std::chrono::steady_clock::now();
  auto later = lb->Acquire("link:1", 5s);
  release.join();
  ASSERT_THAT(later, IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE((*later)->Lost());
  // Now A waits for B.
  EXPECT_THAT(la->Acquire("link:1", 0ms), ErrorIs(ErrLockBusy));
}

TEST_F(NodeLocksNotifyTest, LockOfAVanishedNodeIsReleased) {
  auto lb = NewNodeLocks(*b_);
  {
    // A node that goes away holding a lock: its session closes with it.
    auto la = NewNodeLocks(*a_);
    auto held = la->Acquire("k", 0ms);
    ASSERT_THAT(held, IsOk());
    ASSERT_THAT(lb->Acquire("k", 0ms), ErrorIs(ErrLockBusy));
    la.reset();
    EXPECT_THAT(lb->Acquire("k", 2s), IsOk());
    EXPECT_TRUE((*held)->Lost());
  }

  // A node whose connection the server ends (a crash seen from the server, a network cut).
  auto la = NewNodeLocks(*a_);
  auto heldA = la->Acquire("j", 0ms);
  ASSERT_THAT(heldA, IsOk());
  terminate("ormund-locks");
  // lb's own session went too: it connects anew and finds "j" free.
  auto heldB = lb->Acquire("j", 2s);
  ASSERT_THAT(heldB, IsOk());
  EXPECT_TRUE((*heldA)->Lost());
  heldA->reset();  // releasing a lost lock touches nothing
  EXPECT_THAT(la->Acquire("j", 0ms), ErrorIs(ErrLockBusy));
}

TEST_F(NodeLocksNotifyTest, NotificationsReachOtherNodesAfterCommit) {
  auto na = NewNotifier(*a_);
  auto nb = NewNotifier(*b_);
  ASSERT_TRUE(nb->Shared());
  Inbox inbox;
  nb->Listen("ormund_test", inbox.handler());
  ASSERT_THAT(nb->Start(), IsOk());

  ASSERT_THAT(na->Publish("ormund_test", "one"), IsOk());
  // Inside a transaction: only a committed one sends.
  EXPECT_THAT(a_->Write([&](Tx& tx) -> Error {
    if (Error e = na->Publish("ormund_test", "rolled back", &tx)) return e;
    return Error::New("undo");
  }),
              ErrorText("undo"));
  ASSERT_THAT(a_->Write([&](Tx& tx) { return na->Publish("ormund_test", "two", &tx); }), IsOk());
  ASSERT_TRUE(inbox.waitFor(2, 1s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.got(), (std::vector<std::string>{"one", "two"}));

  EXPECT_THAT(na->Publish("ormund_test", std::string(Notifier::kMaxPayload + 1, 'x')),
              ErrorIs(ErrPayloadTooLarge));
  EXPECT_THAT(na->Publish("ormund_test", std::string(Notifier::kMaxPayload, 'x')), IsOk());
  ASSERT_TRUE(inbox.waitFor(3, 1s));
}

TEST_F(NodeLocksNotifyTest, ListenerReconnectsAndAsksForAResync) {
  auto na = NewNotifier(*a_);
  auto nb = NewNotifier(*b_);
  Inbox inbox;
  std::atomic<int> resyncs{0};
  nb->Listen("ormund_test", inbox.handler());
  nb->OnResync([&] { ++resyncs; });
  ASSERT_THAT(nb->Start(), IsOk());

  terminate("ormund-listen");
  // The listener is back (and listening) once a message gets through again.
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; ++i) {
    ASSERT_THAT(na->Publish("ormund_test", "after"), IsOk());
    delivered = inbox.waitFor(1, 100ms);
  }
  EXPECT_TRUE(delivered);
  EXPECT_EQ(resyncs.load(), 1);
  // The publisher's own connection dropping is repaired within the call.
  terminate("ormund-notify");
  EXPECT_THAT(na->Publish("ormund_test", "again"), IsOk());
  nb->Stop();
  nb->Stop();
}

TEST(NodeLocksNotifyLocalTest, SqliteHasOneNode) {
  testing_util::TempDir dir;
  Options o;
  o.path = dir.Join("data.db");
  auto db = Database::Open(o);
  ASSERT_THAT(db, IsOk());
  auto locks = NewNodeLocks(**db);
  auto h1 = locks->Acquire("k", 0ms);
  ASSERT_THAT(h1, IsOk());
  EXPECT_FALSE((*h1)->Lost());
  auto n = NewNotifier(**db);
  EXPECT_FALSE(n->Shared());
  EXPECT_THAT(n->Start(), IsOk());
  EXPECT_THAT(n->Publish("c", "p"), IsOk());
  EXPECT_THAT(n->Publish("c", std::string(Notifier::kMaxPayload + 1, 'x')), ErrorIs(ErrPayloadTooLarge));
}

}  // namespace
}  // namespace ormund::db

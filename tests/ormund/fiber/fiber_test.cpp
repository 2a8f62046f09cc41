#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ormund/fiber/fiber.h"
#include "ormund/fiber/sync.h"

namespace ormund::fiber {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loop on a thread of its own: tasks in order, timed tasks when due.
class TestLoop : public Loop {
 public:
  TestLoop() : thread_([this] { run(); }) {}
  ~TestLoop() override {
    Close();
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> task) override { PostAfter(Clock::duration::zero(), std::move(task)); }
  void PostAfter(Clock::duration d, std::function<void()> task) override {
    {
      std::lock_guard l(mu_);
      tasks_.emplace(std::make_pair(Clock::now() + d, seq_++), std::move(task));
    }
    cv_.notify_all();
  }
  // Runs fn as a fiber on the loop's thread.
  void Spawn(std::function<void()> fn) {
    Post([this, fn = std::move(fn)]() mutable { fiber::Spawn(*this, std::move(fn)); });
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock l(mu_);
    while (!stop_ || !tasks_.empty()) {
      if (tasks_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = tasks_.begin();
      if (it->first.first > Clock::now()) {
        cv_.wait_until(l, it->first.first);
        continue;
      }
      auto task = std::move(it->second);
      tasks_.erase(it);
      l.unlock();
      task();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Waits (on the test's thread) until n reaches want.
void awaitCount(std::atomic<int>& n, int want) {
  auto deadline = Clock::now() + 10s;
  while (n.load() < want && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(n.load(), want);
}

TEST(Fiber, WaitsSuspendFibersOnOneThread) {
  // Many fibers each hold the mutex across a delay: they take turns, all on the loop's thread,
  // and the thread is never blocked (the timed wake-ups run in between).
  TestLoop loop;
  Mutex mu;
  std::atomic<int> inside{0}, maxInside{0}, done{0}, offThread{0};
  constexpr int kFibers = 50;
  for (int i = 0; i < kFibers; ++i) {
    loop.Spawn([&] {
      std::lock_guard l(mu);
      int now = ++inside;
      maxInside = std::max(maxInside.load(), now);
      SleepFor(1ms);
      if (std::this_thread::get_id() != loop.id()) ++offThread;
      --inside;
      ++done;
    });
  }
  awaitCount(done, kFibers);
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(offThread.load(), 0);
}

TEST(Fiber, TimedWaitsAndEvents) {
  TestLoop loop;
  Mutex mu;
  Event released, result;
  std::atomic<int> done{0};
  bool gotLock = true, eventBeforeTimeout = true, eventAfterSet = false;
  loop.Spawn([&] {
    std::lock_guard l(mu);
    released.Wait();  // holds the lock until the test sets the event
    ++done;
  });
  loop.Spawn([&] {
    gotLock = mu.try_lock_for(20ms);  // the first fiber holds it: times out
    Event never;
    eventBeforeTimeout = never.WaitFor(5ms);
    ++done;
  });
  awaitCount(done, 1);
  EXPECT_FALSE(gotLock);
  EXPECT_FALSE(eventBeforeTimeout);
  loop.Spawn([&] {
    eventAfterSet = result.WaitFor(10s);
    std::lock_guard l(mu);  // handed over once the first fiber lets go
    ++done;
  });
  std::this_thread::sleep_for(5ms);
  result.Set();
  released.Set();  // from another thread
  awaitCount(done, 3);
  EXPECT_TRUE(eventAfterSet);
}

TEST(Fiber, BlockingWorkAndNoSuspendScopes) {
  TestLoop loop;
  std::atomic<int> done{0};
  std::thread::id ranOn, scopedOn;
  loop.Spawn([&] {
    RunBlocking([&] { ranOn = std::this_thread::get_id(); });
    {
      NoSuspendScope scope;
      EXPECT_FALSE(CanSuspend());
      RunBlocking([&] { scopedOn = std::this_thread::get_id(); });
      SleepFor(1ms);  // blocks the thread instead
    }
    EXPECT_TRUE(CanSuspend());
    ++done;
  });
  awaitCount(done, 1);
  EXPECT_NE(ranOn, loop.id());
  EXPECT_EQ(scopedOn, loop.id());
}

TEST(Fiber, PlainThreadsUseTheSameWaits) {
  EXPECT_FALSE(InFiber());
  Mutex mu;
  Event go;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      go.Wait();
      for (int j = 0; j < 1000; ++j) {
        std::lock_guard l(mu);
        ++counter;
      }
    });
  }
  go.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  mu.lock();
  EXPECT_FALSE(mu.try_lock_for(1ms));
  mu.unlock();
}

}  // namespace
}  // namespace ormund::fiber

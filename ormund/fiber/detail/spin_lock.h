// Private to ormund/fiber: the lock of Event's and Mutex's waiter lists.
#pragma once

#include <atomic>
#include <thread>

namespace ormund::fiber::detail {

// A lock held for the few instructions that look at or change a waiter list. A fiber that parks
// takes it on its own stack and its loop releases it after the switch away (Park's arm), so it
// must not belong to the context that took it, as a std::mutex does: the thread sanitizer, which
// sees each fiber as a thread of its own, reports such an unlock and then loses track of the
// mutex. One atomic flag has no owner, and its acquire and release order the list as a mutex
// would.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire);) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();  // the holder was preempted: let it run
      }
    }
  }
  bool try_lock() { return !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace ormund::fiber::detail

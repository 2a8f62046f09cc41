// Waits that suspend a fiber (or block a plain thread): a one-shot Event and a Mutex whose lock
// may be held across a suspension (for example for the whole of an outgoing fetch).
// Thread-safe: every method may be called from any thread or fiber.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "ormund/fiber/detail/spin_lock.h"
#include "ormund/fiber/fiber.h"

namespace ormund::fiber {

namespace detail {
struct Waiter;
}

// Set once; Wait returns once it is set.
class Event {
 public:
  void Set();
  bool IsSet() const;
  void Wait();
  // False when d passed before the event was set.
  bool WaitFor(std::chrono::steady_clock::duration d);

 private:
  mutable detail::SpinLock mu_;
  bool set_ = false;                                     // guarded by mu_
  std::vector<std::shared_ptr<detail::Waiter>> waiters_;  // guarded by mu_
};

// A mutex for fibers: a waiting fiber is suspended, and the lock is handed to waiters in the
// order they came. Not recursive. Meets the Lockable and TimedLockable requirements for the
// durations it is given.
class Mutex {
 public:
  void lock();
  bool try_lock();
  // False when d passed before the lock could be taken.
  bool try_lock_for(std::chrono::steady_clock::duration d);
  void unlock();

 private:
  bool lockFor(std::optional<std::chrono::steady_clock::duration> d);
  detail::SpinLock mu_;
  bool locked_ = false;                                 // guarded by mu_
  std::deque<std::shared_ptr<detail::Waiter>> queue_;  // guarded by mu_
};

}  // namespace ormund::fiber

// Private to ormund/fiber: the parked waiter that Event and Mutex queue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ormund/fiber/fiber.h"

namespace ormund::fiber::detail {

// One suspended fiber or blocked thread. Whoever wins Claim() (a waker or the time-out) is the
// one that wakes it, so it is woken exactly once.
struct Waiter {
  std::atomic<bool> claimed{false};
  bool timedOut = false;  // written by the time-out before it wakes the waiter
  Resume resume;
  bool Claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void Wake() {
    Resume r = std::move(resume);
    r();
  }
};

// Suspends until w is claimed and woken (true) or, when timeout is given, until it has passed
// (false). arm runs once w->resume is set and the fiber has left its stack: it must make w
// reachable to wakers (and usually release the caller's lock).
bool Park(const std::shared_ptr<Waiter>& w, const std::function<void()>& arm,
          std::optional<std::chrono::steady_clock::duration> timeout);

}  // namespace ormund::fiber::detail

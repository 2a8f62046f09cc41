#include "ormund/fiber/sync.h"

#include <mutex>

#include "ormund/fiber/detail/waiter.h"

namespace ormund::fiber {

void Event::Set() {
  std::vector<std::shared_ptr<detail::Waiter>> ws;
  {
    std::lock_guard l(mu_);
    if (set_) return;
    set_ = true;
    ws.swap(waiters_);
  }
  // Nothing of *this is touched from here: a woken waiter may already be destroying it.
  for (auto& w : ws) {
    if (w->Claim()) w->Wake();
  }
}

bool Event::IsSet() const {
  std::lock_guard l(mu_);
  return set_;
}

void Event::Wait() {
  std::unique_lock l(mu_);
  if (set_) return;
  auto w = std::make_shared<detail::Waiter>();
  detail::Park(w, [&] {
    waiters_.push_back(w);
    l.unlock();
  }, std::nullopt);
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock l(mu_);
  if (set_) return true;
  auto w = std::make_shared<detail::Waiter>();
  // A waiter that timed out stays in the list until Set, which skips it.
  return detail::Park(w, [&] {
    waiters_.push_back(w);
    l.unlock();
  }, d);
}

void Mutex::lock() { (void)lockFor(std::nullopt); }

bool Mutex::try_lock() {
  std::lock_guard l(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool Mutex::try_lock_for(std::chrono::steady_clock::duration d) { return lockFor(d); }

bool Mutex::lockFor(std::optional<std::chrono::steady_clock::duration> d) {
  std::unique_lock l(mu_);
  if (!locked_) {
    locked_ = true;
    return true;
  }
  auto w = std::make_shared<detail::Waiter>();
  // True: unlock() handed the lock to this waiter. A waiter that timed out stays queued until
  // unlock() reaches it and skips it.
  return detail::Park(w, [&] {
    queue_.push_back(w);
    l.unlock();
  }, d);
}

void Mutex::unlock() {
  std::unique_lock l(mu_);
  while (!queue_.empty()) {
    std::shared_ptr<detail::Waiter> w = std::move(queue_.front());
    queue_.pop_front();
    if (w->Claim()) {
      l.unlock();  // the lock passes to w without ever being free
      w->Wake();
      return;
    }
  }
  locked_ = false;
}

}  // namespace ormund::fiber

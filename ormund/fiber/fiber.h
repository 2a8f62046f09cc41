// Fibers: a function run on a stack of its own by a Loop, which it can leave while it waits and
// come back to on the same thread. The HTTP server spawns one per request on its I/O threads.
//
// Threads: a fiber runs only on its loop's thread (Loop::Post runs tasks on one thread, in
// order), so it never moves between threads. A resume function may be called from any thread,
// exactly once. A fiber must not suspend while it holds an ordinary lock that another fiber of
// the same thread may want (a database write, a std::mutex): the thread would wait for itself.
// Use the waits of ormund/fiber/sync.h for anything held across a suspension.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace ormund::fiber {

namespace detail {
struct LoopHandle;
}

// Where fibers run: an event loop with one thread. A derived loop calls Close() first thing in
// its destructor: from then on a fiber's resume is dropped (the fiber is abandoned, never run
// again) instead of reaching a loop that is going away.
class Loop {
 public:
  Loop();
  virtual ~Loop();
  // Runs task on the loop's thread, after what is already queued. Never runs it inline.
  virtual void Post(std::function<void()> task) = 0;
  // Runs task on the loop's thread once d has passed.
  virtual void PostAfter(std::chrono::steady_clock::duration d, std::function<void()> task) = 0;

 protected:
  void Close();

 private:
  friend void Spawn(Loop& loop, std::function<void()> body);
  std::shared_ptr<detail::LoopHandle> handle_;
};

// Starts body as a fiber of loop. Must be called on the loop's thread; returns when the body has
// ended or has first suspended. An exception escaping body ends the process (as on a thread).
void Spawn(Loop& loop, std::function<void()> body);

// True inside a fiber.
bool InFiber();

// True inside a fiber that may suspend now (no NoSuspendScope is open on the thread).
bool CanSuspend();

// While one is alive on a thread, the waits of this area block the thread instead of suspending
// the fiber, and RunBlocking runs its work in place. For code that holds a lock other fibers of
// the thread may want (the database's writer): suspended, it would never get the thread back.
class NoSuspendScope {
 public:
  NoSuspendScope();
  ~NoSuspendScope();
  NoSuspendScope(const NoSuspendScope&) = delete;
  NoSuspendScope& operator=(const NoSuspendScope&) = delete;
};

// Lets the other work queued on the loop run, then continues (nothing on a plain thread).
void Yield();

using Resume = std::function<void()>;

// Suspends the calling fiber until the Resume handed to start is called. start runs once, after
// the fiber has left its stack (so it may hand the Resume to another thread straight away). On a
// plain thread, start runs at once and the thread blocks until the Resume is called.
void Suspend(const std::function<void(Resume)>& start);

// Waits for d without holding the thread (in a fiber) or by sleeping (on a plain thread).
void SleepFor(std::chrono::steady_clock::duration d);

// Runs fn on the blocking pool (a few threads kept for CPU-heavy or slow work such as password
// hashing) and waits for it; on a plain thread, runs fn right there.
void RunBlocking(const std::function<void()>& fn);

// Stack size of a fiber (virtual; pages are committed as they are touched).
inline constexpr size_t kStackSize = 1 << 20;

}  // namespace ormund::fiber

#include "ormund/fiber/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include "ormund/fiber/detail/waiter.h"
#include "ormund/fiber/sync.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define ORMUND_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define ORMUND_FIBER_TSAN 1
#endif

namespace ormund::fiber {

namespace bctx = boost::context;

namespace detail {
// What a resume reaches a loop through; emptied when the loop closes.
struct LoopHandle {
  std::mutex mu;
  Loop* loop = nullptr;  // guarded by mu
};
}  // namespace detail

Loop::Loop() : handle_(std::make_shared<detail::LoopHandle>()) { handle_->loop = this; }
Loop::~Loop() { Close(); }
void Loop::Close() {
  std::lock_guard l(handle_->mu);
  handle_->loop = nullptr;
}

namespace {

// Stacks with a guard page below them, kept per thread for reuse: a request's fiber takes one
// from the list and gives it back, so the mapping (and its touched pages) is paid once. Enough
// are kept for the requests that wait at once under load (creates waiting on their group, one
// per connection): unmapping a stack costs a TLB flush and mapping it again a page fault per
// touched page, which cost more than the whole request. What stays mapped is the pages that
// requests touched, a few tens of KiB per stack.
class StackCache {
 public:
  static constexpr size_t kKeep = 128;

  ~StackCache() {
    for (auto& sc : free_) unmap(sc);
  }

  bctx::stack_context Take() {
    if (!free_.empty()) {
      bctx::stack_context sc = free_.back();
      free_.pop_back();
      return sc;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t total = kStackSize + page;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mprotect(base, page, PROT_NONE);  // overflow faults instead of writing into a neighbour
    bctx::stack_context sc;
    sc.size = total;
    sc.sp = static_cast<char*>(base) + total;
    return sc;
  }

  void Give(bctx::stack_context& sc) {
    if (free_.size() < kKeep) {
      free_.push_back(sc);
      return;
    }
    unmap(sc);
  }

 private:
  static void unmap(bctx::stack_context& sc) { munmap(static_cast<char*>(sc.sp) - sc.size, sc.size); }
  std::vector<bctx::stack_context> free_;
};

thread_local StackCache stacks;

struct Fiber;

// The StackAllocator Boost.Context is given.
struct CachedStack {
  Fiber* f;
  bctx::stack_context allocate();
  void deallocate(bctx::stack_context& sc) noexcept { stacks.Give(sc); }
};

struct Fiber {
  Loop* loop = nullptr;  // for the fiber itself, which only runs while its loop is there
  std::shared_ptr<detail::LoopHandle> handle;  // for resumes, which may come later
  std::function<void()> body;
  bctx::fiber self;    // the fiber while it is not running
  bctx::fiber caller;  // the loop's side while the fiber runs
  const std::function<void(Resume)>* pendingStart = nullptr;  // set by Suspend
#if ORMUND_FIBER_TSAN
  void* tsanFiber = nullptr;
  void* tsanCaller = nullptr;
#endif
#if ORMUND_FIBER_ASAN
  void* fakeStack = nullptr;
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
#endif
};

thread_local Fiber* current = nullptr;
thread_local int noSuspend = 0;  // open NoSuspendScopes

// The running fiber when it may suspend now, else null.
Fiber* suspendable() { return noSuspend == 0 ? current : nullptr; }

bctx::stack_context CachedStack::allocate() {
  bctx::stack_context sc = stacks.Take();
#if ORMUND_FIBER_ASAN
  f->stackBottom = static_cast<char*>(sc.sp) - sc.size;
  f->stackSize = sc.size;
#endif
  (void)f;
  return sc;
}

void run(Fiber* f);

Resume resumeOf(Fiber* f) {
  return [f, h = f->handle] {
    std::lock_guard l(h->mu);
    if (h->loop) h->loop->Post([f] { run(f); });
  };
}

// Runs f on this (its loop's) thread until it suspends or ends.
void run(Fiber* f) {
  Fiber* outer = current;
  current = f;
#if ORMUND_FIBER_TSAN
  f->tsanCaller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsanFiber, 0);
#endif
#if ORMUND_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stackBottom, f->stackSize);
#endif
  f->self = std::move(f->self).resume();
#if ORMUND_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current = outer;
  if (!f->self) {
#if ORMUND_FIBER_TSAN
    __tsan_destroy_fiber(f->tsanFiber);
#endif
    delete f;
    return;
  }
  if (const auto* start = f->pendingStart) {
    f->pendingStart = nullptr;
    (*start)(resumeOf(f));
  }
}

// Leaves the fiber for its loop; returns when it is run again.
void switchToCaller(Fiber* f) {
#if ORMUND_FIBER_TSAN
  __tsan_switch_to_fiber(f->tsanCaller, 0);
#endif
#if ORMUND_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f->fakeStack, f->callerBottom, f->callerSize);
#endif
  f->caller = std::move(f->caller).resume();
#if ORMUND_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f->fakeStack, &f->callerBottom, &f->callerSize);
#endif
}

struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// A fixed set of threads for work that must not run on an I/O thread.
class BlockingPool {
 public:
  static BlockingPool& Get() {
    static BlockingPool* pool = new BlockingPool(2);  // threads live until the process ends
    return *pool;
  }
  void Submit(std::function<void()> task) {
    {
      std::lock_guard l(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  explicit BlockingPool(int n) {
    for (int i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
};

}  // namespace

void Spawn(Loop& loop, std::function<void()> body) {
  auto* f = new Fiber;
  f->loop = &loop;
  f->handle = loop.handle_;
  f->body = std::move(body);
#if ORMUND_FIBER_TSAN
  f->tsanFiber = __tsan_create_fiber(0);
#endif
  f->self = bctx::fiber(std::allocator_arg, CachedStack{f}, [f](bctx::fiber&& caller) {
#if ORMUND_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->callerBottom, &f->callerSize);
#endif
    f->caller = std::move(caller);
    try {
      f->body();
    } catch (const bctx::detail::forced_unwind&) {
      throw;  // the fiber is being destroyed: let Boost unwind it
    } catch (...) {
      std::terminate();
    }
    f->body = nullptr;  // its captures go while the fiber's stack is still there
#if ORMUND_FIBER_TSAN
    __tsan_switch_to_fiber(f->tsanCaller, 0);
#endif
#if ORMUND_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, f->callerBottom, f->callerSize);
#endif
    return std::move(f->caller);
  });
  run(f);
}

bool InFiber() { return current != nullptr; }
bool CanSuspend() { return suspendable() != nullptr; }

NoSuspendScope::NoSuspendScope() { ++noSuspend; }
NoSuspendScope::~NoSuspendScope() { --noSuspend; }

void Yield() {
  if (Fiber* f = suspendable()) {
    Loop* loop = f->loop;
    Suspend([loop](Resume r) { loop->Post(std::move(r)); });
  }
}

void Suspend(const std::function<void(Resume)>& start) {
  if (Fiber* f = suspendable()) {
    f->pendingStart = &start;
    switchToCaller(f);
    return;
  }
  auto b = std::make_shared<Blocker>();
  start([b] {
    std::lock_guard l(b->mu);
    b->done = true;
    b->cv.notify_all();
  });
  std::unique_lock l(b->mu);
  b->cv.wait(l, [&] { return b->done; });
}

void SleepFor(std::chrono::steady_clock::duration d) {
  if (Fiber* f = suspendable()) {
    Loop* loop = f->loop;
    Suspend([&](Resume r) { loop->PostAfter(d, std::move(r)); });
    return;
  }
  std::this_thread::sleep_for(d);
}

void RunBlocking(const std::function<void()>& fn) {
  if (!suspendable()) {
    fn();
    return;
  }
  Event done;
  std::exception_ptr failure;
  BlockingPool::Get().Submit([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    done.Set();
  });
  done.Wait();
  if (failure) std::rethrow_exception(failure);
}

namespace detail {

bool Park(const std::shared_ptr<Waiter>& w, const std::function<void()>& arm,
          std::optional<std::chrono::steady_clock::duration> timeout) {
  if (Fiber* f = suspendable()) {
    Loop* loop = f->loop;
    Suspend([&](Resume r) {
      w->resume = std::move(r);
      arm();
      if (timeout) {
        loop->PostAfter(*timeout, [w] {
          if (w->Claim()) {
            w->timedOut = true;
            w->Wake();
          }
        });
      }
    });
    return !w->timedOut;
  }
  auto b = std::make_shared<Blocker>();
  w->resume = [b] {
    std::lock_guard l(b->mu);
    b->done = true;
    b->cv.notify_all();
  };
  arm();
  std::unique_lock l(b->mu);
  if (!timeout) {
    b->cv.wait(l, [&] { return b->done; });
    return true;
  }
  if (b->cv.wait_for(l, *timeout, [&] { return b->done; })) return true;
  if (w->Claim()) return false;  // nobody will wake it now
  b->cv.wait(l, [&] { return b->done; });  // a waker claimed it first and is about to
  return true;
}

}  // namespace detail

}  // namespace ormund::fiber

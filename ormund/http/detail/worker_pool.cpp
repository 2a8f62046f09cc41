/*
 * Runs tasks on detached threads that grow with demand. Submit queues a task under the shared
 * mutex and starts a worker when queued tasks outnumber idle workers and the cap allows. Each
 * worker pops a task and runs it with the mutex released; after idleExit with no work it exits if
 * more than minThreads remain. The state sits in a shared_ptr held by the pool and by every
 * thread, so it outlives the pool while workers finish. Stop drops queued tasks and wakes all
 * waiters but joins nothing.
 */
#include "ormund/http/detail/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <deque>
#include <mutex>
#include <thread>

namespace ormund::http::detail {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  size_t threads = 0;                       // guarded by mu
  size_t idle = 0;                          // threads waiting for a task; guarded by mu
  bool stopping = false;                    // guarded by mu
  size_t minThreads, maxThreads;
  std::chrono::milliseconds idleExit;
};

namespace {

void workerLoop(std::shared_ptr<WorkerPool::State> st);

}  // namespace

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads, std::chrono::milliseconds idleExit)
    : st_(std::make_shared<State>()) {
  // A minimum of 0 becomes 1, and a maximum below the minimum is raised to it, so (0, 0) allows a
  // single thread.
  st_->minThreads = std::max<size_t>(1, minThreads);
  st_->maxThreads = std::max(st_->minThreads, maxThreads);
  st_->idleExit = idleExit;
}

WorkerPool::~WorkerPool() { Stop(); }

namespace {

void spawnLocked(const std::shared_ptr<WorkerPool::State>& st) {
  ++st->threads;
  try {
    std::thread(workerLoop, st).detach();
  } catch (const std::system_error&) {
    --st->threads;  // out of threads: the task waits for a busy worker
  }
}

void workerLoop(std::shared_ptr<WorkerPool::State> st) {
  std::unique_lock<std::mutex> l(st->mu);
  for (;;) {
    if (st->tasks.empty()) {
      if (st->stopping) break;
      ++st->idle;
      // Returns false only when idleExit passed with no task and no stop; a thread at the minimum
      // then loops and keeps waiting.
      bool woke = st->cv.wait_for(l, st->idleExit, [&] { return !st->tasks.empty() || st->stopping; });
      --st->idle;
      if (!woke && st->threads > st->minThreads) break;
      continue;
    }
    std::function<void()> task = std::move(st->tasks.front());
    st->tasks.pop_front();
    l.unlock();
    task();
    task = nullptr;  // release what the task holds before waiting again
    l.lock();
  }
  --st->threads;
}

}  // namespace

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> l(st_->mu);
  if (st_->stopping) return;
  st_->tasks.push_back(std::move(task));
  // With 2 idle threads and 3 queued tasks, one thread is added if the count is under maxThreads.
  if (st_->idle < st_->tasks.size() && st_->threads < st_->maxThreads) spawnLocked(st_);
  l.unlock();
  st_->cv.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stopping = true;
    st_->tasks.clear();
  }
  st_->cv.notify_all();
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->threads;
}

size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->idle;
}

}  // namespace ormund::http::detail

// Private to ormund/http; include ormund/http/server.h instead.
//
// WorkerPool runs request handlers. It starts with a few threads and adds one whenever a task
// arrives while every thread is busy (up to a cap), so a handler that blocks for a long time
// (SQLite, an outgoing fetch) never delays another request; threads idle for a while exit down
// to the minimum. Threads are detached and share the pool's state, so Stop() never waits for a
// handler that is stuck.
// Thread-safe: Submit and Stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ormund::http::detail {

class WorkerPool {
 public:
  WorkerPool(size_t minThreads, size_t maxThreads, std::chrono::milliseconds idleExit);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker. After Stop() the task is dropped.
  void Submit(std::function<void()> task);
  // Refuses new tasks; idle threads exit at once, busy ones after their task.
  void Stop();

  size_t Threads() const;  // for tests and diagnostics
  size_t Idle() const;

  struct State;  // shared with the detached threads

 private:
  std::shared_ptr<State> st_;
};

}  // namespace ormund::http::detail

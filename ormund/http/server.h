// Server: the HTTP/1.1 server (keep-alive, pipelining-safe) in front of a dispatch function,
// normally Router::Serve.
//
// Threads: network I/O is asynchronous on a few I/O threads (one event loop each; a connection
// stays on one). Once a request's header has arrived, its dispatch runs on a worker pool that
// grows whenever every worker is busy, so a handler may block (SQLite, an outgoing fetch with no
// time limit) without delaying any other connection. The body is read on demand: ReadBody() on a
// worker hands the read to the connection's I/O thread and waits for it.
//
// Time-outs: 30 s for a request header (from the first byte, or from accept), 3 minutes for an
// idle keep-alive connection, for reading a body and for writing a reply. Malformed requests get
// 400 (431 for a header over maxHeaderBytes) and the connection is closed.
//
// Shutdown(): stops accepting, closes idle connections, marks in-flight requests cancelled
// (RequestEvent::Cancelled), waits at most `wait` for them to finish writing, then closes
// everything. Handlers still running then are abandoned (their replies are dropped).
// Callers: the serve command; tests. Thread-safe: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ormund/http/request_event.h"
#include "ormund/util/error.h"

namespace ormund::http {

struct ServerOptions {
  // "host:port"; "" host or ":http" style service names allowed; port 0 picks a free port.
  std::string address = "127.0.0.1:8090";
  size_t ioThreads = 0;  // 0: the number of cores, at most 4
  std::chrono::milliseconds readHeaderTimeout{30000};
  std::chrono::milliseconds readTimeout{180000};   // a request body
  std::chrono::milliseconds writeTimeout{180000};  // one reply
  std::chrono::milliseconds idleTimeout{180000};   // between requests of a keep-alive connection
  size_t maxHeaderBytes = 1 << 20;
  size_t minWorkers = 8;
  size_t maxWorkers = 4096;
  // Server-level errors (accept failures, ...); the application logs them at debug level.
  std::function<void(std::string_view)> errorLog;
  // When set and true for a request (normally Router::RunsInline), its dispatch runs on the I/O
  // thread instead of a worker. Only for requests without a body whose handling never blocks.
  std::function<bool(const Request&)> runInline;
};

class Server {
 public:
  using Dispatch = std::function<void(RequestEvent&)>;

  Server(Dispatch dispatch, ServerOptions opts);
  ~Server();  // Shutdown()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener: "listen tcp <address>: <reason>" on failure.
  Error Listen();
  // The bound address ("127.0.0.1:43210") and port, after Listen.
  std::string Address() const;
  int Port() const;

  // Starts the I/O threads and accepting (after Listen).
  void Start();
  // Blocks until Shutdown has finished.
  void Wait();
  // Graceful shutdown, waiting at most `wait` for in-flight requests. Idempotent.
  void Shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

 private:
  friend class Connection;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ormund::http

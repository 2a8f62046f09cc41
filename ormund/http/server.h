// Server: the HTTP/1.1 server (keep-alive, pipelining-safe) in front of a dispatch function,
// normally Router::Serve.
//
// Threads: one I/O thread per usable core, each with its own event loop; a connection stays on
// one. Once a request's header has arrived, its dispatch runs right there, as a fiber
// (ormund/fiber): a handler that waits (for its body, an outgoing fetch, a busy record, the
// blocking pool) suspends its fiber and the thread serves other connections meanwhile. So the
// number of threads never grows with the load. A handler must not block its thread for long:
// brief SQLite work is fine; slow or CPU-heavy work goes through fiber::RunBlocking.
//
// Time-outs: 30 s for a request header (from the first byte, or from accept), 3 minutes for an
// idle keep-alive connection, for reading a body and for writing a reply. Malformed requests get
// 400 (431 for a header over maxHeaderBytes or a header line of 64 KiB or more; 501 for a
// transfer coding other than chunked; 400 when chunked is not the last coding or comes with a
// Content-Length) and the connection is closed.
//
// Shutdown(): stops accepting, closes idle connections, marks in-flight requests cancelled
// (RequestEvent::Cancelled), waits at most `wait` for them to finish writing, then closes
// everything. Handlers still suspended then are abandoned: never resumed, their replies never
// written (the process is normally about to end).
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

class TLSConfig;  // tls.h
template <class S>
class Connection;

struct ServerOptions {
  // "host:port"; "" host or ":http" style service names allowed; port 0 picks a free port.
  std::string address = "127.0.0.1:8090";
  size_t ioThreads = 0;  // 0: one per core this process may run on
  std::chrono::milliseconds readHeaderTimeout{30000};
  std::chrono::milliseconds readTimeout{180000};   // a request body
  std::chrono::milliseconds writeTimeout{180000};  // one reply
  std::chrono::milliseconds idleTimeout{180000};   // between requests of a keep-alive connection
  size_t maxHeaderBytes = 1 << 20;
  size_t maxHeaderFields = 200;  // header lines in one request head; more: 431
  // Connections open at once; one more is answered 503 and closed. 0: as many as the process may
  // open descriptors, less a reserve for its files.
  size_t maxConnections = 0;
  // When set, every connection speaks TLS with this context (tls.h).
  std::shared_ptr<TLSConfig> tls;
  // Server-level errors (accept failures, ...); the application logs them at debug level.
  std::function<void(std::string_view)> errorLog;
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
  template <class S>
  friend class Connection;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ormund::http

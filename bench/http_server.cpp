// A small server for the HTTP benchmarks: the host's router with its standard request chain, one
// JSON route and the public directory route, as the serve command wires them.
//   bench_http_server --addr 127.0.0.1:18080 --dir ./public [--log-db path/auxiliary.db]
// A second mode holds idle keep-alive connections open against a server and reports how many
// survived (each makes one request first, then one more at the end):
//   bench_http_server --idle-clients 5000 --target 127.0.0.1:18080 --seconds 12 --path /1k.bin
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/http/middlewares.h"
#include "ormund/http/router.h"
#include "ormund/http/server.h"
#include "ormund/http/static_files.h"
#include "ormund/log/log_store.h"
#include "ormund/log/logger.h"
#include "ormund/util/json.h"

namespace {

// Scans argv as name/value pairs from index 1 and returns the value after the first exact match; a
// name given as the last argument has no value and yields def.
std::string flag(int argc, char** argv, const std::string& name, const std::string& def = "") {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return def;
}

// Returns 1 on any set-up error; otherwise it blocks until SIGINT or SIGTERM arrives, then stops
// the server and flushes the log.
int runServer(int argc, char** argv) {
  using namespace ormund;
  // Every thread started from here on inherits the blocked signals; main waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const std::string addr = flag(argc, argv, "--addr", "127.0.0.1:18080");
  const std::string dir = flag(argc, argv, "--dir", "./public");
  const std::string logDB = flag(argc, argv, "--log-db");

  settings::SettingsHolder settings;
  log::Options lo;
  lo.settings = &settings;
  // The database is declared before the logger, so it is destroyed after the logger that writes to
  // it through the store.
  std::unique_ptr<db::Database> database;
  // Without --log-db, lo.sink keeps its default and requests are not stored in a database.
  if (!logDB.empty()) {
    db::Options dbo;
    dbo.path = logDB;
    auto d = db::Database::Open(dbo);
    if (!d.ok()) {
      std::fprintf(stderr, "opening %s: %s\n", logDB.c_str(), d.error().Text().c_str());
      return 1;
    }
    database = std::move(*d);
    auto store = log::LogStore::Open(*database);
    if (!store.ok()) {
      std::fprintf(stderr, "%s\n", store.error().Text().c_str());
      return 1;
    }
    lo.sink = *store;
  }
  log::Logger logger(lo);

  http::Router router;
  http::ChainOptions co;
  co.logger = &logger;
  co.settings = &settings;
  // The standard chain is installed before any route is added.
  http::UseStandardChain(router, co);
  router.GET("/api/bench/json", [](http::RequestEvent& ev) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("message").String("hello from the benchmark");
    w.Key("status").String("completed");
    w.Key("count").Int(3);
    w.Key("items").BeginArray().Int(1).Int(2).Int(3).EndArray();
    w.EndObject();
    return ev.JSON(200, out);
  });
  // The {path...} pattern sends other GET paths to the public directory handler rooted at --dir.
  router.GET("/{path...}", http::PublicDirectoryHandler(dir));
  // Routes must build without error before the server is started; a build error ends the program
  // with 1.
  if (auto err = router.Build()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }

  http::ServerOptions so;
  so.address = addr;
  // The handler captures the router by reference; the router lives in this frame until after
  // Shutdown.
  http::Server server([&router](http::RequestEvent& ev) { router.Serve(ev); }, so);
  if (auto err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  server.Start();
  std::printf("listening on %s\n", server.Address().c_str());
  // Flushed so that a parent reading stdout through a pipe, where it is fully buffered, sees the
  // line at once.
  std::fflush(stdout);

  int sig = 0;
  // Both signals are blocked in every thread, so they stay pending and sigwait takes them here
  // instead of a default handler ending the process.
  sigwait(&set, &sig);
  server.Shutdown();
  (void)logger.Flush();
  return 0;
}

// Reads one reply with a Content-Length body; false on error.
bool readReply(int fd) {
  std::string buf;
  char tmp[4096];
  size_t need = std::string::npos;
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      // need is the header length plus the body, for example headers ending at offset 100 with
      // Content-Length 1024 give 100 + 4 + 1024 = 1128 bytes; the header name is matched
      // case-sensitively, so a reply without that exact header fails.
      need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    }
    if (need != std::string::npos && buf.size() >= need) return true;
    pollfd p{fd, POLLIN, 0};
    // Each wait for more bytes gives up after 10 s.
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// Connections are opened one after the other, each proven with one request; after the sleep each
// gets one more. Exit status is 0 only when all count connections served both requests, so
// failures at opening also give 2.
int runIdleClients(int argc, char** argv) {
  const int count = std::atoi(flag(argc, argv, "--idle-clients", "5000").c_str());
  const std::string target = flag(argc, argv, "--target", "127.0.0.1:18080");
  const int seconds = std::atoi(flag(argc, argv, "--seconds", "12").c_str());
  const std::string path = flag(argc, argv, "--path", "/");
  struct rlimit rl {};
  // Raises the soft descriptor limit to the hard one so thousands of sockets can be open; failures
  // of these calls are not checked.
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // The target is split at its last colon: the port comes after it and the part before is parsed
  // as a dotted IPv4 address.
  size_t colon = target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
  inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr);
  // No Connection header is sent; HTTP/1.1 keeps the connection open by default.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";

  std::vector<int> fds;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) || !readReply(fd)) {
      ++failed;
      if (fd >= 0) close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("idle: opened %zu of %d keep-alive connections (%d failed)\n", fds.size(), count, failed);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int alive = 0;
  for (int fd : fds) {
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) && readReply(fd)) ++alive;
    close(fd);
  }
  std::printf("idle: %d of %zu connections still served a request after %d s\n", alive, fds.size(), seconds);
  return alive == count ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // The idle-client mode runs only when --idle-clients is followed by a value.
  if (!flag(argc, argv, "--idle-clients").empty()) return runIdleClients(argc, argv);
  return runServer(argc, argv);
}

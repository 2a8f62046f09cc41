// OriginServer: a small blocking HTTP/1.1 server on 127.0.0.1 for tests, one thread per
// connection, keep-alive honoured. The handler gets each request and returns the raw reply bytes
// (Reply() builds a simple one); it may sleep to play a slow origin. Requests and connection
// counts are recorded for assertions, and a test can wait until a number of requests or closed
// connections has been seen (WaitForRequests, WaitForClosedByPeer) instead of sleeping.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_util {

// in compressed as a gzip stream, for origins that answer with Content-Encoding: gzip.
inline std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class OriginServer {
 public:
  struct Request {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string Header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (k == name) return v;
      }
      return "";
    }
    bool Has(const std::string& name) const {
      for (const auto& h : headers) {
        if (h.first == name) return true;
      }
      return false;
    }
  };
  using Handler = std::function<std::string(const Request&)>;

  explicit OriginServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listenFd_, 128);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~OriginServer() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connThreads_) t.join();
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_; }
  int closedByPeer() const { return closedByPeer_; }

  // Waits until at least n requests have arrived (their handlers may still be running), or the
  // limit passes; says whether they did.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  // Waits until at least n connections have been closed by the client, or the limit passes.
  bool WaitForClosedByPeer(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, limit, [&] { return closedByPeer_ >= n; });
  }

  static std::string Reply(int status, const std::string& body,
                           const std::vector<std::string>& headers = {}) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    if (status != 204 && status != 304) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    return r + body;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connThreads_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
        close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          if (n == 0 && !stopping_) {
            std::lock_guard lock(mu_);
            ++closedByPeer_;
            seen_.notify_all();
          }
          return;
        }
        buf.append(chunk, n);
      }
      Request req = parse(buf.substr(0, end));
      buf.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        seen_.notify_all();
      }
      std::string reply = handler_(req);
      if (reply.empty()) continue;  // stay silent
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += n;
      }
      if (reply.find("\r\nConnection: close\r\n") != std::string::npos) {
        shutdown(fd, SHUT_WR);
      }
    }
  }

  static Request parse(const std::string& head) {
    Request r;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = std::tolower(static_cast<unsigned char>(c));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.emplace_back(name, value);
      pos = e + 2;
    }
    return r;
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closedByPeer_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable seen_;  // a request arrived or a peer closed; waits on mu_
  std::vector<Request> requests_;
  std::vector<int> open_;
  std::vector<std::thread> connThreads_;
  std::thread acceptThread_;
};

}  // namespace testing_util

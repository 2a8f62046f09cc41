// Test helpers for ormund/http: an in-process server on a free loopback port around a Router, and
// a raw-socket HTTP/1.1 client (so malformed requests can be sent byte for byte).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ormund/http/headers.h"
#include "ormund/http/router.h"
#include "ormund/http/server.h"

namespace http_test {

struct Response {
  int status = 0;  // 0: no reply (connection closed or timed out)
  ormund::http::Headers headers;
  std::string body;
  std::string raw;  // the status line and headers as received
};

// One client connection to 127.0.0.1:port.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply; for HEAD requests (or 1xx/204/304) no body is expected.
  Response Read(bool head = false, int timeoutMs = 5000) {
    Response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeoutMs)) return r;
    }
    r.raw = buf_.substr(0, end + 2);
    std::string headerText = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t lineEnd = headerText.find("\r\n");
    std::string statusLine = headerText.substr(0, lineEnd);
    if (statusLine.size() >= 12) r.status = std::atoi(statusLine.c_str() + 9);
    size_t pos = lineEnd + 2;
    while (pos < headerText.size()) {
      size_t e = headerText.find("\r\n", pos);
      std::string line = headerText.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.Add(line.substr(0, colon), value);
    }
    if (r.status == 100) return Read(head, timeoutMs);
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    std::string_view cl = r.headers.Get("Content-Length");
    if (!cl.empty()) {
      size_t want = std::stoul(std::string(cl));
      while (buf_.size() < want) {
        if (!fill(timeoutMs)) break;
      }
      r.body = buf_.substr(0, want);
      buf_.erase(0, std::min(want, buf_.size()));
    } else {
      while (fill(timeoutMs)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Everything received until it ends with `end` (or timeoutMs passes without more bytes).
  std::string ReadUntil(std::string_view end, int timeoutMs = 5000) {
    while (!(buf_.size() >= end.size() && buf_.compare(buf_.size() - end.size(), end.size(), end) == 0)) {
      if (!fill(timeoutMs)) break;
    }
    return std::exchange(buf_, std::string());
  }

  // True when the server closed the connection (EOF) within timeoutMs.
  bool ClosedByPeer(int timeoutMs = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_ += c;
    return n <= 0;
  }

  int fd() const { return fd_; }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// A request on a fresh connection: "METHOD target" with extra header lines ("Name: value").
// timeoutMs: the longest quiet time while the reply is awaited.
inline Response Do(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {}, const std::string& body = "",
                   int timeoutMs = 5000) {
  Conn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  c.Send(req);
  return c.Read(method == "HEAD", timeoutMs);
}

// A server on 127.0.0.1 with a free port around a built router.
class TestServer {
 public:
  explicit TestServer(ormund::http::Router& router, ormund::http::ServerOptions opts = {}) {
    opts.address = "127.0.0.1:0";
    if (opts.ioThreads == 0) opts.ioThreads = 2;
    server_ = std::make_unique<ormund::http::Server>([&router](ormund::http::RequestEvent& ev) { router.Serve(ev); },
                                                     std::move(opts));
    ormund::Error err = server_->Listen();
    EXPECT_FALSE(err) << err.Text();
    server_->Start();
  }
  ~TestServer() { server_->Shutdown(); }
  int port() const { return server_->Port(); }
  ormund::http::Server& server() { return *server_; }

 private:
  std::unique_ptr<ormund::http::Server> server_;
};

}  // namespace http_test

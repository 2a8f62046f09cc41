// The server with the standard chain, driven over loopback sockets.
#include "ormund/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "ormund/fiber/sync.h"
#include "ormund/http/errors.h"
#include "ormund/http/middlewares.h"
#include "ormund/log/logger.h"
#include "ormund/util/json.h"
#include "tests/ormund/http/test_server.h"
#include "tests/testing/matchers.h"

namespace ormund::http {
namespace {

using http_test::Conn;
using http_test::Do;
using http_test::Response;
using namespace std::chrono_literals;

class MemorySink : public log::Sink {
 public:
  Error Write(std::span<const log::Entry> batch) override {
    std::lock_guard<std::mutex> l(mu_);
    entries_.insert(entries_.end(), batch.begin(), batch.end());
    return {};
  }
  Error DeleteOlderThan(Time) override { return {}; }
  std::vector<log::Entry> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::move(entries_);
  }

 private:
  std::mutex mu_;
  std::vector<log::Entry> entries_;
};

// A member of an entry's data (a JSON object text) as text: strings as they are, whole numbers
// in decimal, "<null>", "<absent>", or "<other>".
std::string str(const std::string& data, const char* key) {
  auto d = json::Parse(data);
  if (!d.ok() || !d->is_object()) return "<not an object: " + data + ">";
  auto it = d->find(key);
  if (it == d->end()) return "<absent>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() && it->get<double>() == static_cast<double>(it->get<int64_t>())) {
    return std::to_string(it->get<int64_t>());
  }
  if (it->is_null()) return "<null>";
  return "<other>";
}

// 8 MiB that no socket buffer holds at once, every byte telling its place.
const std::string& bigBody() {
  static const std::string body = [] {
    std::string b(8 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  return body;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    log::Options lo;
    lo.settings = &settings_;
    lo.sink = sink_;
    lo.cleanupJob = false;
    logger_ = std::make_unique<log::Logger>(lo);

    ChainOptions co;
    co.logger = logger_.get();
    co.settings = &settings_;
    co.tokenResolver = [](RequestEvent&, std::string_view token) -> Result<AuthInfo> {
      if (token == "super") return AuthInfo{"_superusers", "su1"};
      if (token == "user") return AuthInfo{"users", "u1"};
      return Error::New("invalid token");
    };
    UseStandardChain(router_, co);

    router_.GET("/json", [](RequestEvent& ev) {
      return ev.JSON(200, R"({"a":1,"b":{"c":"<x> & y","d":2},"e":"\u2028"})");
    });
    router_.GET("/fail", [](RequestEvent&) { return NewBadRequestError("bad <input> & more", R"({"f":1})"); });
    router_.GET("/plain-error", [](RequestEvent&) { return Error::New("disk on fire"); });
    router_.GET("/throw", [](RequestEvent&) -> Error { throw std::runtime_error("kaboom"); });
    router_.POST("/echo", [this](RequestEvent& ev) -> Error {
      handlerCalls_++;
      auto body = ev.ReadBody();
      if (!body.ok()) return body.error();
      return ev.String(200, "got:" + *body);
    });
    router_.POST("/small", [](RequestEvent& ev) -> Error {
             auto body = ev.ReadBody();
             if (!body.ok()) return body.error();
             return ev.String(200, *body);
           })
        .Unbind(std::string(kBodyLimitId))
        .Bind(BodyLimit(10));
    router_.POST("/ignore-body", [](RequestEvent& ev) { return ev.NoContent(204); });
    // Handlers that wait (suspended, as a handler waiting for a fetch is) until released.
    router_.GET("/block", [this](RequestEvent& ev) -> Error {
      released_.WaitFor(5s);
      return ev.String(200, "released");
    });
    router_.GET("/stuck", [this](RequestEvent& ev) -> Error {
      stuckEntered_.Set();
      released_.WaitFor(10s);
      stuckFinished_ = true;
      return ev.String(200, ev.Cancelled() ? "cancelled" : "done");
    });
    router_.GET("/whoami", [](RequestEvent& ev) { return ev.String(200, ev.auth.collectionName + "/" + ev.auth.id); });
    router_.GET("/skip", [](RequestEvent& ev) {
      ev.SetFlag(kSkipSuccessActivityLog, true);
      return ev.String(200, "quiet");
    });
    router_.GET("/api/limited", [](RequestEvent& ev) { return ev.NoContent(204); });
    router_.GET("/big", [](RequestEvent& ev) { return ev.String(200, bigBody()); });
    router_.GET("/inject", [](RequestEvent& ev) {
      ev.ResponseHeaders().Set("X-Note", "a value long enough to span words\r\nX-Injected: 1");
      ev.ResponseHeaders().Set("X-Short", "a\nb");
      return ev.NoContent(204);
    });
    ASSERT_THAT(router_.Build(), testing_util::IsOk());

    ServerOptions so;
    so.maxHeaderBytes = 16384;
    so.readHeaderTimeout = 400ms;
    so.idleTimeout = 2s;
    server_ = std::make_unique<http_test::TestServer>(router_, so);
  }

  void TearDown() override {
    release();
    server_.reset();
  }

  void release() { released_.Set(); }

  std::vector<log::Entry> logs() {
    EXPECT_THAT(logger_->Flush(), testing_util::IsOk());
    return sink_->Take();
  }

  int port() { return server_->port(); }

  settings::SettingsHolder settings_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<log::Logger> logger_;
  Router router_;
  std::unique_ptr<http_test::TestServer> server_;
  std::atomic<int> handlerCalls_{0};
  fiber::Event released_;
  fiber::Event stuckEntered_;               // /stuck's handler has started
  std::atomic<bool> stuckFinished_{false};  // and has come back from its wait
};

TEST_F(ServerTest, JSONReplyAndErrorReplyForms) {
  Response r = Do(port(), "GET", "/json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"a\":1,\"b\":{\"c\":\"<x> & y\",\"d\":2},\"e\":\"\\u2028\"}\n");

  r = Do(port(), "GET", "/fail");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"data\":{\"f\":1},\"message\":\"Bad \\u003cinput\\u003e \\u0026 more.\",\"status\":400}\n");

  r = Do(port(), "GET", "/plain-error");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"data\":{},\"message\":\"Something went wrong while processing your request.\",\"status\":400}\n");

  r = Do(port(), "HEAD", "/fail");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
}

TEST_F(ServerTest, ChainHeaders) {
  Response r = Do(port(), "GET", "/json", {"Origin: https://example.com"});
  EXPECT_EQ(r.headers.Get("Vary"), "Origin");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.headers.Get("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_FALSE(r.headers.Get("Date").empty());

  // Without Origin: no allow-origin header, Vary still there.
  r = Do(port(), "GET", "/json");
  EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(r.headers.Get("Vary"), "Origin");
}

// A reply larger than the socket takes at once goes out in part at once and the rest as the
// client reads, whole and in order; the connection then serves its next request.
TEST_F(ServerTest, ALargeReplyReachesAClientThatReadsLate) {
  Conn c(port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  Response big = c.Read();
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), bigBody().size());
  EXPECT_TRUE(big.body == bigBody());
  Response next = c.Read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, R"({"a":1,"b":{"c":"<x> & y","d":2},"e":"\u2028"})" "\n");
}

// A handler's header value cannot add header lines: CR, LF and NUL go out as spaces.
TEST_F(ServerTest, HeaderValuesCannotSplitTheHeader) {
  Response r = Do(port(), "GET", "/inject");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.headers.Has("X-Injected"));
  EXPECT_EQ(r.headers.Get("X-Note"), "a value long enough to span words  X-Injected: 1");
  EXPECT_EQ(r.headers.Get("X-Short"), "a b");
}

TEST_F(ServerTest, OptionsIsAPreflightOnAnyPath) {
  Response r = Do(port(), "OPTIONS", "/no/such/route",
                  {"Origin: https://a.example", "Access-Control-Request-Method: PATCH",
                   "Access-Control-Request-Headers: authorization,content-type"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.headers.Has("Content-Length"));
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "authorization,content-type");
  auto vary = r.headers.Values("Vary");
  EXPECT_EQ(vary.size(), 3u);
  // Answered before the security headers step.
  EXPECT_FALSE(r.headers.Has("X-Frame-Options"));

  r = Do(port(), "OPTIONS", "/echo");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(handlerCalls_.load(), 0);
}

TEST_F(ServerTest, NeverA405) {
  Response r = Do(port(), "PUT", "/echo", {}, "x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n");
  EXPECT_EQ(handlerCalls_.load(), 0);
}

TEST_F(ServerTest, FieldPicking) {
  Response r = Do(port(), "GET", "/json?fields=b.c,e");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"b\":{\"c\":\"\\u003cx\\u003e \\u0026 y\"},\"e\":\"\\u2028\"}\n");

  // Ignored when the status is not 2xx.
  r = Do(port(), "GET", "/fail?fields=status");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"data\":{\"f\":1},\"message\":\"Bad \\u003cinput\\u003e \\u0026 more.\",\"status\":400}\n");

  // A picking error: the status is already sent, so the reply has no body; the error is logged.
  (void)logs();
  r = Do(port(), "GET", "/json?fields=a:excerpt(0)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto entries = logs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::kError);
  EXPECT_EQ(str(entries[0].data, "error"), "max argument must be > 0");
  EXPECT_EQ(str(entries[0].data, "status"), "200");
}

TEST_F(ServerTest, BodyLimit) {
  // Declared too large: 413 before the handler runs (and before any body is sent).
  Conn c(port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 33554433\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"data\":{},\"message\":\"Request entity too large.\",\"status\":413}\n");
  EXPECT_EQ(handlerCalls_.load(), 0);
  EXPECT_EQ(r.headers.Get("Connection"), "close");

  // Exactly at a route's limit passes; a chunked body that turns out larger fails when read.
  r = Do(port(), "POST", "/small", {}, "0123456789");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  Conn c2(port());
  c2.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n");
  r = c2.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"data\":{},\"message\":\"Request entity too large.\",\"status\":413}\n");
}

TEST_F(ServerTest, BodiesKeepAliveAndContinue) {
  Conn c(port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.Read().body, "got:hello");
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "got:abcde");
  // A small unread body is drained and the connection stays usable.
  c.Send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(c.Read().status, 204);
  // Two requests in one packet: each handler gets its own body.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo");
  EXPECT_EQ(c.Read().body, "got:one");
  EXPECT_EQ(c.Read().body, "got:two");
  // A body that comes in after its header is read when the handler asks for it.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nwo");
  std::this_thread::sleep_for(50ms);
  c.Send("rld");
  EXPECT_EQ(c.Read().body, "got:world");
  // Over a route's limit though complete: 413, and the connection still serves the next one.
  c.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789a");
  EXPECT_EQ(c.Read().status, 413);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(c.Read().body, "got:ok");
  // HEAD: headers only, so the next reply on the connection is read correctly.
  c.Send("HEAD /json HTTP/1.1\r\nHost: x\r\n\r\n");
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  c.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
  Response get = c.Read();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(get.body.size()));

  // Expect: 100-continue is answered when the handler reads the body.
  Conn e(port());
  e.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  Response cont = e.Read(false, 500);  // Read() skips the 100 reply; it needs the body first
  EXPECT_EQ(cont.status, 0);
  e.Send("abc");
  EXPECT_EQ(e.Read().body, "got:abc");
}

TEST_F(ServerTest, CrashRecovery) {
  (void)logs();
  Response r = Do(port(), "GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"data\":{},\"message\":\"Something went wrong while processing your request.\",\"status\":500}\n");
  EXPECT_EQ(r.body.find("kaboom"), std::string::npos);
  auto entries = logs();
  ASSERT_EQ(entries.size(), 1u);
  const std::string details = str(entries[0].data, "details");
  EXPECT_EQ(details.rfind("[PANIC RECOVER] kaboom", 0), 0u) << details;
  EXPECT_LE(details.size(), 2048u + 64u);
  // The server keeps serving.
  EXPECT_EQ(Do(port(), "GET", "/json").status, 200);
}

TEST_F(ServerTest, RequestLogEntries) {
  (void)logs();
  Do(port(), "GET", "/json?q=a%20b", {"Referer: https://ref.example/", "User-Agent: tester/1.0", "Authorization: Bearer user"});
  Do(port(), "GET", "/fail");
  Do(port(), "GET", "/skip");
  Do(port(), "GET", "/" + std::string(3100, 'x'));
  auto entries = logs();
  ASSERT_EQ(entries.size(), 3u);  // /skip is not logged

  const log::Entry& ok = entries[0];
  EXPECT_EQ(ok.level, log::kInfo);
  EXPECT_EQ(ok.message, "GET /json?q=a b");
  EXPECT_EQ(str(ok.data, "type"), "request");
  EXPECT_EQ(str(ok.data, "url"), "/json?q=a%20b");
  EXPECT_EQ(str(ok.data, "method"), "GET");
  EXPECT_EQ(str(ok.data, "status"), "200");
  EXPECT_EQ(str(ok.data, "referer"), "https://ref.example/");
  EXPECT_EQ(str(ok.data, "userAgent"), "tester/1.0");
  EXPECT_EQ(str(ok.data, "auth"), "users");
  EXPECT_EQ(str(ok.data, "authId"), "<absent>");
  EXPECT_EQ(str(ok.data, "userIP"), "127.0.0.1");
  EXPECT_EQ(str(ok.data, "remoteIP"), "127.0.0.1");
  EXPECT_TRUE(nlohmann::json::parse(ok.data).at("execTime").is_number());
  EXPECT_EQ(str(ok.data, "error"), "<absent>");

  const log::Entry& bad = entries[1];
  EXPECT_EQ(bad.level, log::kError);
  EXPECT_EQ(str(bad.data, "status"), "400");
  EXPECT_EQ(str(bad.data, "error"), "Bad <input> & more.");
  EXPECT_EQ(str(bad.data, "details"), "<null>");

  const log::Entry& longURL = entries[2];
  EXPECT_EQ(str(longURL.data, "status"), "404");
  EXPECT_EQ(str(longURL.data, "url").size(), 3003u);

  // Settings: account ids on, addresses off, retention 0 turns the request log off.
  settings::Settings s;
  s.logs.logAuthId = true;
  s.logs.logIP = false;
  s.trustedProxy.headers = {"X-Forwarded-For"};
  settings_.Set(s);
  Do(port(), "GET", "/json", {"Authorization: super"});
  entries = logs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(str(entries[0].data, "authId"), "su1");
  EXPECT_EQ(str(entries[0].data, "userIP"), "<absent>");
  s.logs.maxDays = 0;
  settings_.Set(s);
  Do(port(), "GET", "/fail");
  EXPECT_TRUE(logs().empty());
}

TEST_F(ServerTest, AuthenticationAndRateLimit) {
  EXPECT_EQ(Do(port(), "GET", "/whoami", {"Authorization: Bearer super"}).body, "_superusers/su1");
  EXPECT_EQ(Do(port(), "GET", "/whoami", {"Authorization: user"}).body, "users/u1");
  EXPECT_EQ(Do(port(), "GET", "/whoami", {"Authorization: Bearer nope"}).body, "/");

  // Off by default.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do(port(), "GET", "/api/limited").status, 204);

  settings::Settings s;
  s.rateLimits.enabled = true;
  s.rateLimits.rules = {{"/api/", 2, 60}, {"GET /api/other", 100, 60}};
  settings_.Set(s);
  EXPECT_EQ(Do(port(), "GET", "/api/limited").status, 204);
  EXPECT_EQ(Do(port(), "GET", "/api/limited").status, 204);
  Response r = Do(port(), "GET", "/api/limited");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "{\"data\":{},\"message\":\"Too Many Requests.\",\"status\":429}\n");
  // Superusers are never limited; other paths are not covered by the rule.
  EXPECT_EQ(Do(port(), "GET", "/api/limited", {"Authorization: super"}).status, 204);
  EXPECT_EQ(Do(port(), "GET", "/json").status, 200);
}

TEST_F(ServerTest, AWaitingHandlerDelaysNoOtherConnection) {
  std::vector<std::future<Response>> blocked;
  for (int i = 0; i < 20; ++i) blocked.push_back(std::async(std::launch::async, [&] { return Do(port(), "GET", "/block"); }));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do(port(), "GET", "/json").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  release();
  for (auto& f : blocked) EXPECT_EQ(f.get().body, "released");
}

TEST_F(ServerTest, MalformedRequests) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\nHost: x\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad percent-encoding", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad target", "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"length and chunked", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      // A body whose framing is in doubt is never read as a further request.
      {"gzip coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /json HTTP/1.1\r\n\r\n", 501},
      {"identity coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\nGET /json HTTP/1.1\r\n\r\n", 501},
      {"chunked then gzip", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET /json HTTP/1.1\r\n\r\n", 400},
      {"gzip then chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked in two headers, then gzip", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    conn.Send(c.raw);
    Response r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  EXPECT_EQ(handlerCalls_.load(), 0);

  // A client that never finishes its header is dropped by the header time-out (400 ms), even one
  // that keeps sending: a byte every 100 ms never leaves it idle for the idle time-out (2 s).
  Conn slow(port());
  slow.Send("GET /json HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) dropped = !slow.Send("a") || slow.ClosedByPeer(100);
  EXPECT_TRUE(dropped);

  // The server still answers.
  EXPECT_EQ(Do(port(), "GET", "/json").status, 200);
}

TEST_F(ServerTest, ShutdownWaitsAtMostOneSecond) {
  auto stuck = std::async(std::launch::async, [&] { return Do(port(), "GET", "/stuck"); });
  Conn idle(port());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(stuckEntered_.WaitFor(10s));  // the handler runs, waiting for a release
  auto start = std::chrono::steady_clock::now();
  server_->server().Shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  // It gave the running handler its grace second, and no more: the handler, which waits up to
  // 10 s for its release, had not come back when Shutdown returned.
  EXPECT_GE(took, 900ms);
  EXPECT_FALSE(stuckFinished_.load());
  EXPECT_TRUE(idle.ClosedByPeer(5000));
  EXPECT_EQ(stuck.get().status, 0);  // its connection was closed without a reply
  // The abandoned handler is never resumed: waking it now runs nothing of it.
  release();
  std::this_thread::sleep_for(100ms);
  for (const auto& e : logs()) EXPECT_NE(e.message, "GET /stuck");
}

// Within the default header budget of 1 MiB, a single line too long for the parsed message still
// gets its 431 (it once closed the connection without a reply).
// A keep-alive connection is closed once it has waited idleTimeout for a request, however many
// requests came before; one that keeps asking stays open.
TEST(ServerLimits, IdleTimeout) {
  Router router;
  router.GET("/", [](RequestEvent& ev) { return ev.NoContent(204); });
  ASSERT_THAT(router.Build(), testing_util::IsOk());
  ServerOptions so;
  so.idleTimeout = 300ms;
  http_test::TestServer server(router, so);

  Conn busy(server.port()), quiet(server.port());
  ASSERT_TRUE(busy.ok() && quiet.ok());
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(quiet.Send(req));
  EXPECT_EQ(quiet.Read().status, 204);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {  // 800 ms of requests 100 ms apart
    ASSERT_TRUE(busy.Send(req));
    EXPECT_EQ(busy.Read().status, 204) << "request " << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(quiet.ClosedByPeer(0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(busy.ClosedByPeer(0));
  EXPECT_TRUE(busy.ClosedByPeer(1000));
}

TEST(ServerLimits, OneHeaderLineOf64KiB) {
  Router router;
  router.GET("/", [](RequestEvent& ev) { return ev.NoContent(204); });
  ASSERT_THAT(router.Build(), testing_util::IsOk());
  http_test::TestServer server(router);
  for (size_t n : {size_t{65000}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(n);
    Conn conn(server.port());
    conn.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n");
    EXPECT_EQ(conn.Read().status, n < 65533 ? 204 : 431);
  }
}

// Heads are bounded in lines as well as bytes: each line costs a node of the parsed message.
TEST(ServerLimits, HeaderLineCount) {
  Router router;
  router.GET("/", [](RequestEvent& ev) { return ev.NoContent(204); });
  ASSERT_THAT(router.Build(), testing_util::IsOk());
  ServerOptions opts;
  opts.maxHeaderFields = 50;
  http_test::TestServer server(router, opts);
  for (int lines : {49, 50, 51, 5000}) {
    SCOPED_TRACE(lines);
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < lines; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    Conn conn(server.port());
    conn.Send(head + "\r\n");
    EXPECT_EQ(conn.Read().status, lines <= 50 ? 204 : 431);
  }
}

// Past the connection cap a new connection is answered 503 and closed, while the open ones go
// on being served; once one closes, a new one is served again.
TEST(ServerLimits, ConnectionCap) {
  Router router;
  router.GET("/", [](RequestEvent& ev) { return ev.NoContent(204); });
  ASSERT_THAT(router.Build(), testing_util::IsOk());
  ServerOptions opts;
  opts.maxConnections = 2;
  http_test::TestServer server(router, opts);
  auto a = std::make_unique<Conn>(server.port());
  Conn b(server.port());
  // Both are served (and so counted) before the third arrives.
  for (Conn* c : {a.get(), &b}) {
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(c->Read().status, 204);
  }
  Conn over(server.port());
  over.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r = over.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_TRUE(over.ClosedByPeer());
  b.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(b.Read().status, 204);

  a.reset();
  // The server notices the close on its own time: a new connection is served once it has.
  int status = 0;
  for (int i = 0; i < 200 && status != 204; ++i) {
    Conn again(server.port());
    again.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    status = again.Read().status;
    if (status != 204) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 204);
}

// A streamed reply goes out as the handler writes it, while the handler waits in between; the
// body ends with the connection.
TEST(ServerStream, PiecesArriveAsWritten) {
  Router router;
  fiber::Event second;
  router.GET("/events", [&](RequestEvent& ev) -> Error {
    ev.ResponseHeaders().Set("Content-Type", "text/event-stream");
    if (Error err = ev.StartStream(200)) return err;
    if (Error err = ev.StreamWrite("data: one\n\n")) return err;
    second.WaitFor(5s);
    return ev.StreamWrite("data: two\n\n");
  });
  router.GET("/late", [](RequestEvent& ev) -> Error {
    (void)ev.String(200, "buffered");
    return ev.StartStream(200);  // too late: the reply has started
  });
  ASSERT_THAT(router.Build(), testing_util::IsOk());
  http_test::TestServer server(router);

  Conn conn(server.port());
  conn.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = conn.ReadUntil("data: one\n\n");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "data: one\n\n");
  second.Set();
  EXPECT_EQ(conn.ReadUntil("data: two\n\n"), "data: two\n\n");
  EXPECT_TRUE(conn.ClosedByPeer(2000));

  EXPECT_EQ(Do(server.port(), "GET", "/late").body, "buffered");
}

}  // namespace
}  // namespace ormund::http

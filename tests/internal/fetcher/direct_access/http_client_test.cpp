#include "internal/fetcher/direct_access/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/testing/origin_server.h"
#include "tests/testing/matchers.h"

namespace fetcher::direct_access {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_util::IsOk;
using testing_util::OriginServer;
using Reply = OriginServer;

ClientOptions fastOptions() {
  ClientOptions o;
  o.ConnectTimeout = std::chrono::milliseconds(2000);
  o.TLSHandshakeTimeout = std::chrono::milliseconds(500);
  o.IdleConnTimeout = std::chrono::milliseconds(300);
  return o;
}

TEST(HTTPClient, SendsOnlyItsOwnHeadersAndReusesTheConnection) {
  OriginServer origin([](const auto&) { return Reply::Reply(200, "hello"); });
  HTTPClient client(fastOptions());
  for (int i = 0; i < 3; ++i) {
    auto r = client.Get(origin.URL("/p?q=1#frag"), 100);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "hello");
  }
  EXPECT_EQ(origin.connections(), 1);
  auto reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/p?q=1");
  std::vector<std::string> names;
  for (const auto& h : reqs[0].headers) names.push_back(h.first);
  EXPECT_THAT(names, testing::UnorderedElementsAre("host", "user-agent", "accept-encoding"));
  EXPECT_EQ(reqs[0].Header("accept-encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("host"), "127.0.0.1:" + std::to_string(origin.port()));
}

TEST(HTTPClient, IdleConnectionsAreClosed) {
  OriginServer origin([](const auto&) { return Reply::Reply(200, "x"); });
  HTTPClient client(fastOptions());  // 300 ms idle limit
  ASSERT_THAT(client.Get(origin.URL(), 10), IsOk());
  EXPECT_TRUE(origin.WaitForClosedByPeer(1));
  EXPECT_EQ(origin.closedByPeer(), 1);
  ASSERT_THAT(client.Get(origin.URL(), 10), IsOk());
  EXPECT_EQ(origin.connections(), 2);
}

TEST(HTTPClient, StatusOtherThan200LeavesTheBodyUnread) {
  OriginServer origin([](const OriginServer::Request& r) {
    if (r.target == "/404") return Reply::Reply(404, std::string(1 << 20, 'n'));
    return Reply::Reply(204, "");
  });
  HTTPClient client(fastOptions());
  auto r = client.Get(origin.URL("/404"), 10);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(r->Body, "");
  auto r204 = client.Get(origin.URL("/204"), 10);
  ASSERT_THAT(r204, IsOk());
  EXPECT_EQ(r204->Status, 204);
}

TEST(HTTPClient, BodyCapIsExact) {
  const size_t limit = 5242880;
  OriginServer origin([&](const OriginServer::Request& r) {
    return Reply::Reply(200, std::string(r.target == "/over" ? limit + 1 : limit, 'a'));
  });
  HTTPClient client(fastOptions());
  auto exact = client.Get(origin.URL("/exact"), limit);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->Body.size(), limit);
  auto over = client.Get(origin.URL("/over"), limit);
  EXPECT_THAT(over, testing_util::ErrorIs(ErrBodyTooLarge));
}

TEST(HTTPClient, GzipIsDecoded) {
  std::string page(100000, 'z');
  OriginServer origin([&](const auto&) {
    return Reply::Reply(200, testing_util::Gzip(page), {"Content-Encoding: gzip"});
  });
  HTTPClient client(fastOptions());
  auto r = client.Get(origin.URL(), 1 << 20);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Body, page);
}

// /r/<n> redirects to /r/<n-1>; /r/0 answers 200.
std::string redirectChain(const OriginServer::Request& r) {
  int n = std::stoi(r.target.substr(3));
  if (n == 0) return Reply::Reply(200, "end");
  return Reply::Reply(302, "moved", {"Location: /r/" + std::to_string(n - 1)});
}

TEST(HTTPClient, RedirectsUpToNine) {
  OriginServer origin(redirectChain);
  HTTPClient client(fastOptions());
  auto nine = client.Get(origin.URL("/r/9"), 100);
  ASSERT_THAT(nine, IsOk());
  EXPECT_EQ(nine->Body, "end");
  auto reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 10u);
  EXPECT_FALSE(reqs[0].Has("referer"));
  EXPECT_EQ(reqs[1].Header("referer"), origin.URL("/r/9"));
  EXPECT_EQ(reqs[9].Header("referer"), origin.URL("/r/1"));

  auto ten = client.Get(origin.URL("/r/10"), 100);
  ASSERT_FALSE(ten.ok());
  EXPECT_THAT(ten.error().Text(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(origin.requests().size(), 20u);
}

TEST(HTTPClient, RefererDropsUserPart) {
  OriginServer origin([](const OriginServer::Request& r) {
    if (r.target == "/start") return Reply::Reply(301, "", {"Location: /next"});
    return Reply::Reply(200, "ok");
  });
  HTTPClient client(fastOptions());
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(origin.port()) + "/start";
  ASSERT_THAT(client.Get(url, 100), IsOk());
  auto reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("referer"), origin.URL("/start"));
}

TEST(HTTPClient, OnlyHttpAndHttpsAreSpoken) {
  OriginServer origin([](const OriginServer::Request& r) {
    if (r.target == "/to-file") return Reply::Reply(302, "", {"Location: file:///etc/passwd"});
    if (r.target == "/to-ftp") return Reply::Reply(302, "", {"Location: ftp://127.0.0.1/x"});
    return Reply::Reply(200, "ok");
  });
  HTTPClient client(fastOptions());
  struct Case {
    std::string url, reason;
  } cases[] = {
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"FILE:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"gopher://127.0.0.1/x", "unsupported protocol scheme \"gopher\""},
      {"127.0.0.1/path", "unsupported protocol scheme \"\""},
      {"http:///path", "no host in request URL"},
      {origin.URL("/to-file"), "unsupported protocol scheme \"file\""},
      {origin.URL("/to-ftp"), "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.Get(c.url, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), StartsWith("GET \""));
    EXPECT_THAT(r.error().Text(), HasSubstr(c.reason));
  }
}

TEST(HTTPClient, TruncatedBodyIsAReadingError) {
  OriginServer origin([](const auto&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten..");
  });
  HTTPClient client(fastOptions());
  auto r = client.Get(origin.URL(), 1000);
  EXPECT_THAT(r, testing_util::ErrorIs(ErrReadingBody));
}

TEST(HTTPClient, ConnectionRefused) {
  int port;
  {
    OriginServer gone([](const auto&) { return std::string(); });
    port = gone.port();
  }
  HTTPClient client(fastOptions());
  auto r = client.Get("http://127.0.0.1:" + std::to_string(port) + "/", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(ormund::Is(r.error(), ErrReadingBody));
  EXPECT_THAT(r.error().Text(), StartsWith("GET \"http://127.0.0.1:"));
}

TEST(HTTPClient, TLSHandshakeHasItsOwnTimeLimit) {
  // Accepts the connection and never answers the TLS hello.
  OriginServer silent([](const auto&) { return std::string(); });
  // 500 ms handshake limit under a connect limit far longer: the error names the limit that ended it.
  ClientOptions o = fastOptions();
  o.ConnectTimeout = std::chrono::milliseconds(30000);
  HTTPClient client(o);
  auto r = client.Get("https://127.0.0.1:" + std::to_string(silent.port()) + "/", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("TLS handshake timeout after 500 ms"));
}

TEST(HTTPClient, ConnectHasATimeLimit) {
  // A listener that never accepts, its queue filled: further connection attempts go unanswered.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ClientOptions o = fastOptions();
  o.ConnectTimeout = std::chrono::milliseconds(400);
  HTTPClient client(o);
  auto r = client.Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", 10);
  for (int c : fillers) close(c);
  close(lfd);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("connection not established within 400 ms"));
}

TEST(HTTPClient, SlowOriginDelaysNobodyElse) {
  // /slow is held at the origin until the fast fetch has come back: a client that served one
  // request at a time would never finish the fast one.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  OriginServer origin([released](const OriginServer::Request& r) {
    if (r.target == "/slow") released.wait_for(std::chrono::seconds(30));
    return Reply::Reply(200, r.target);
  });
  HTTPClient client(fastOptions());
  auto slow = std::async(std::launch::async, [&] { return client.Get(origin.URL("/slow"), 100); });
  ASSERT_TRUE(origin.WaitForRequests(1));
  auto fast = std::async(std::launch::async, [&] { return client.Get(origin.URL("/fast"), 100); });
  bool fastFirst = fast.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(fastFirst);
  auto f = fast.get();
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(f->Body, "/fast");
  auto s = slow.get();
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->Body, "/slow");
}

TEST(HTTPClient, StopAbortsAWaitingRequest) {
  OriginServer silent([](const auto&) { return std::string(); });
  HTTPClient client(fastOptions());
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return client.Get(silent.URL(), 10, stop.get_token());
  });
  ASSERT_TRUE(silent.WaitForRequests(1));  // the request is out and waiting for its reply
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("request cancelled"));
}

TEST(HTTPClient, GoesThroughTheProxyFromTheSettings) {
  // The "proxy" answers itself; a request in absolute form shows it was asked.
  OriginServer proxy([](const auto&) { return Reply::Reply(200, "via proxy"); });
  ClientOptions o = fastOptions();
  o.Proxy.HTTPProxy = "127.0.0.1:" + std::to_string(proxy.port());
  HTTPClient client(o);
  auto r = client.Get("http://origin.invalid/page", 100);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://origin.invalid/page");
}

}  // namespace
}  // namespace fetcher::direct_access

namespace fetcher::direct_access {
namespace {

TEST(FetchGuard, RefusedAndAllowedAddresses) {
  struct Case {
    const char* ip;
    const char* refused;  // "" when allowed
  } cases[] = {
      {"93.184.216.34", ""},
      {"8.8.8.8", ""},
      {"2606:4700::1111", ""},
      {"172.15.255.255", ""},
      {"172.32.0.1", ""},
      {"100.63.255.255", ""},
      {"127.0.0.1", "loopback address"},
      {"127.255.255.254", "loopback address"},
      {"::1", "loopback address"},
      {"0.0.0.0", "unspecified address"},
      {"::", "unspecified address"},
      {"10.1.2.3", "private address"},
      {"172.16.0.1", "private address"},
      {"172.31.255.255", "private address"},
      {"192.168.1.1", "private address"},
      {"100.64.0.1", "shared address"},
      {"169.254.169.254", "link-local address"},  // cloud metadata
      {"fe80::1", "link-local address"},
      {"fe80::1%25eth0", "link-local address"},
      {"fd00:ec2::254", "unique-local address"},  // cloud metadata over IPv6
      {"fc00::1", "unique-local address"},
      {"224.0.0.1", "multicast address"},
      {"239.255.255.250", "multicast address"},
      {"ff02::1", "multicast address"},
      {"255.255.255.255", "reserved address"},
      {"::ffff:127.0.0.1", "loopback address"},
      {"::ffff:10.0.0.1", "private address"},
      {"::ffff:8.8.8.8", ""},
      {"64:ff9b::a9fe:a9fe", "link-local address"},
      {"[::1]", "loopback address"},
      {"localhost", "not an IP address"},
      {"", "not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(RefusedAddress(c.ip), c.refused);
  }
  FetchPolicy off;
  EXPECT_EQ(GuardRefusal(off, "127.0.0.1"), "");
  FetchPolicy on;
  on.BlockPrivateAddresses = true;
  EXPECT_EQ(GuardRefusal(on, "10.0.0.1"), "refusing to connect to 10.0.0.1: private address");
  EXPECT_EQ(GuardRefusal(on, "8.8.8.8"), "");
}

TEST(FetchGuard, RefusesTheConnectedAddressOnEveryHop) {
  OriginServer origin([](const OriginServer::Request& r) {
    if (r.target == "/to-private") return Reply::Reply(302, "", {"Location: http://127.0.0.2:9/secret"});
    return Reply::Reply(200, "ok");
  });
  HTTPClient client(fastOptions());

  // Off by default: loopback is fetched.
  ASSERT_THAT(client.Get(origin.URL(), 10), IsOk());

  // On: refused, the connection cached above included (checked before the request is sent).
  FetchPolicy guard;
  guard.BlockPrivateAddresses = true;
  auto refused = client.Get(origin.URL(), 10, {}, guard);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(), HasSubstr("refusing to connect to 127.0.0.1: loopback address"));

  // A fresh connection is refused before it is made.
  HTTPClient fresh(fastOptions());
  auto first = fresh.Get(origin.URL(), 10, {}, guard);
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(first.error().Text(), HasSubstr("refusing to connect to 127.0.0.1: loopback address"));

  // The first hop allowed (as if public), the redirect to another address refused.
  const size_t before = origin.requests().size();
  guard.Exempt = [](std::string_view ip) { return ip == "127.0.0.1"; };
  auto hop = fresh.Get(origin.URL("/to-private"), 10, {}, guard);
  ASSERT_FALSE(hop.ok());
  EXPECT_EQ(hop.error().Text(),
            "GET \"http://127.0.0.2:9/secret\": refusing to connect to 127.0.0.2: loopback address");
  EXPECT_EQ(origin.requests().size(), before + 1);
  ASSERT_THAT(fresh.Get(origin.URL("/allowed"), 10, {}, guard), IsOk());
}

TEST(FetchLimit, OverallTimeLimitIsOptional) {
  OriginServer silent([](const OriginServer::Request& r) {
    if (r.target == "/trickle") {
      // Headers at once, then a body that never ends.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
    }
    return std::string();  // accepts, never answers
  });
  HTTPClient client(fastOptions());
  FetchPolicy limited;
  limited.Timeout = std::chrono::milliseconds(500);
  for (const char* path : {"/", "/trickle"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto r = client.Get(silent.URL(path), 1000, {}, limited);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("fetch timed out after 500 ms"));
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
  // No limit by default: still waiting after the limit above.
  std::stop_source stop;
  auto unlimited = std::async(std::launch::async, [&] { return client.Get(silent.URL(), 10, stop.get_token()); });
  EXPECT_EQ(unlimited.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(unlimited.get().ok());
}

}  // namespace
}  // namespace fetcher::direct_access

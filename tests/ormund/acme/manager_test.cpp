// The certificate manager against a fake CA that refuses to open an account: the failure is kept
// for the health reply, and the next attempt waits for the backoff or the CA's Retry-After,
// whichever is longer; a "badNonce" refusal is retried with the fresh nonce. Also the cache
// directory's permissions and the names served per domain.
#include "ormund/acme/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "ormund/http/server.h"
#include "ormund/log/logger.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::acme {
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

// A CA whose newAccount answers `status` with the problem `type` (and Retry-After when given),
// after refusing the first attempt with badNonce.
class RefusingCA {
 public:
  RefusingCA(int status, std::string type, std::string retryAfter) {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.ioThreads = 1;
    // The handler captures status, type and retryAfter by value, so each case's server answers
    // with its own problem and nothing is shared between cases.
    server_ = std::make_unique<http::Server>(
        [this, status, type, retryAfter](http::RequestEvent& e) {
          // Every reply, refusals included, carries a new Replay-Nonce counting up from nonce1, so
          // the client's retry after badNonce has a nonce it has not used before.
          e.ResponseHeaders().Set("Replay-Nonce", "nonce" + std::to_string(++nonces_));
          // Built per request because the system picks the port at Listen from the ":0" address,
          // and the directory's URLs must point back at this same server.
          const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port());
          if (e.Path() == "/dir") {
            (void)e.JSON(200, R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base +
                                  R"(/account","newOrder":")" + base + R"(/order"})");
          } else if (e.Path() == "/account") {
            (void)e.ReadBody();
            e.ResponseHeaders().Set("Content-Type", "application/problem+json");
            // The post-increment gives badNonce to the first account post only; the second and any
            // later post get the case's status.
            if (accountPosts_++ == 0) {
              (void)e.Blob(400, "application/problem+json",
                           R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})");
              return;
            }
            // An empty retryAfter sends no header, which is how the second case checks the plain
            // backoff.
            if (!retryAfter.empty()) e.ResponseHeaders().Set("Retry-After", retryAfter);
            (void)e.Blob(status, "application/problem+json", R"({"type":")" + type + R"(","detail":"not now"})");
          } else {
            (void)e.String(200, "");
          }
        },
        o);
    // Listen returns an error value that is empty on success, hence EXPECT_FALSE.
    EXPECT_FALSE(server_->Listen());
    server_->Start();
  }
  std::string DirectoryURL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/dir"; }
  int AccountPosts() const { return accountPosts_; }

 private:
  // Atomic because the handler runs on the server's I/O thread while the test reads AccountPosts
  // from its own thread.
  std::atomic<int> nonces_{0};
  std::atomic<int> accountPosts_{0};
  std::unique_ptr<http::Server> server_;
};

TEST(Manager, FailureIsKeptAndRetriedAfterBackoffOrRetryAfter) {
  struct Case {
    const char* name;
    int status;
    std::string type, retryAfter;
    // The expected delay before the next attempt is the longer of retryMin (60s) and Retry-After:
    // 300s beats 60s in the first case, and 60s stands alone in the second.
    std::chrono::seconds wait;
  } cases[] = {
      {"rate limited, Retry-After beyond the backoff", 429, "urn:ietf:params:acme:error:rateLimited", "300", 300s},
      {"server error without Retry-After", 500, "urn:ietf:params:acme:error:serverInternal", "", 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingCA ca(c.status, c.type, c.retryAfter);
    testing_util::TempDir dir;
    log::Options lo;
    lo.cleanupJob = false;
    log::Logger logger(lo);
    ManagerOptions mo;
    mo.cacheDir = dir.path() + "/certs";
    // Given in mixed case; the status reports it lowercased as example.test.
    mo.domains = {"Example.TEST"};
    mo.client.directoryURL = ca.DirectoryURL();
    mo.retryMin = 60s;
    auto store = std::make_shared<http::CertStore>();
    Manager m(mo, store, logger);
    ASSERT_FALSE(m.Init());
    // The manager adds the www form for an apex domain, so only that form counts as added and the
    // given name does not.
    EXPECT_TRUE(m.IsAddedWWW("www.example.test"));
    EXPECT_FALSE(m.IsAddedWWW("example.test"));

    m.Start();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 20ms, for at most 10s, until the first failure is recorded.
    while (m.Status()[0].lastError.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Taken after the failure is seen, so nextAttempt, which was set at the failure, falls in the
    // 5s window ending at now plus the wait.
    const auto now = std::chrono::system_clock::now();
    m.Stop();
    auto st = m.Status();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].domain, "example.test");
    EXPECT_EQ(st[0].names, (std::vector<std::string>{"example.test", "www.example.test"}));
    EXPECT_FALSE(st[0].hasCertificate);
    EXPECT_THAT(st[0].lastError, HasSubstr(c.type));
    EXPECT_THAT(st[0].lastError, HasSubstr("not now"));
    EXPECT_EQ(ca.AccountPosts(), 2);  // the badNonce refusal was retried once
    EXPECT_GT(st[0].nextAttempt, now + c.wait - 5s);
    EXPECT_LE(st[0].nextAttempt, now + c.wait);

    struct stat sb {};
    ASSERT_EQ(stat(mo.cacheDir.c_str(), &sb), 0);
    // Only the permission bits are compared: owner-only for the cache folder and 0600 for the
    // account key.
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((mo.cacheDir + "/account.key").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

TEST(Manager, DomainNamesAreCheckedAndGetTheirWWWForm) {
  auto ok = DomainNames({"Example.com", "www.other.org"});
  ASSERT_TRUE(ok.ok());
  // Names are lowercased, an apex domain gets its www form as a second name, and a name that
  // already starts with www stays alone.
  EXPECT_EQ(*ok, (std::vector<std::vector<std::string>>{{"example.com", "www.example.com"}, {"www.other.org"}}));
  // Each of these is refused: the empty name, path separators, dot-dot, a leading dot and a space.
  for (const char* bad : {"", "../etc", "a/b", "a..b", ".a", "a b"}) {
    SCOPED_TRACE(bad);
    auto r = DomainNames({bad});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("invalid domain name"));
  }
}

}  // namespace
}  // namespace ormund::acme

#include "internal/fetcher/direct_access/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/testing/matchers.h"

namespace fetcher::direct_access {
namespace {

using testing_util::IsOk;

TEST(ProxyConfig, ProxyForRequests) {
  ProxyConfig c;
  c.HTTPProxy = "http://proxy:3128";
  c.HTTPSProxy = "secure-proxy:8443";
  c.NoProxy = " Example.com, .internal ,10.0.0.0/8, 192.168.1.1, [::2]:8080, only.port:81, *.wild";
  struct Case {
    std::string url, proxy;
  } cases[] = {
      {"http://host.net/", "http://proxy:3128"},
      {"https://host.net/", "http://secure-proxy:8443"},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.9.9.9/", ""},
      {"http://[::1]:80/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://example.com/", ""},
      {"http://sub.EXAMPLE.com/", ""},
      {"http://notexample.com/", "http://proxy:3128"},
      {"http://internal/", "http://proxy:3128"},
      {"http://a.internal/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy:3128"},
      {"http://192.168.1.1/", ""},
      {"http://[::2]:8080/", ""},
      {"http://[::2]:8081/", "http://proxy:3128"},
      {"http://only.port:81/", ""},
      {"http://only.port/", "http://proxy:3128"},
      {"http://x.wild/", ""},
      {"http://wild/", "http://proxy:3128"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    auto u = ormund::url::Parse(cs.url);
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ(c.ProxyFor(*u), cs.proxy);
  }
  c.NoProxy = "*";
  EXPECT_EQ(c.ProxyFor(*ormund::url::Parse("http://host.net/")), "");
}

TEST(ProxyConfig, FromEnvironmentUpperCaseFirst) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                         "no_proxy"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(n);
  }
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lower:2", 1);
  setenv("no_proxy", "a.b", 1);
  ProxyConfig c = ProxyConfig::FromEnvironment();
  for (const auto& [n, v] : saved) {
    if (v) {
      setenv(n.c_str(), v->c_str(), 1);
    } else {
      unsetenv(n.c_str());
    }
  }
  EXPECT_EQ(c.HTTPProxy, "http://upper:1");
  EXPECT_EQ(c.HTTPSProxy, "http://lower:2");
  EXPECT_EQ(c.NoProxy, "a.b");
}

}  // namespace
}  // namespace fetcher::direct_access

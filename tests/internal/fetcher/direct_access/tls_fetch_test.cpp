// Fetches from an origin over TLS on loopback (the host's own server with a self-signed
// certificate): certificates are verified, and the Referer is not sent from https to http.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/fetcher/direct_access/http_client.h"
#include "tests/testing/origin_server.h"
#include "tests/internal/fetcher/direct_access/tls_origin.h"
#include "tests/testing/matchers.h"

namespace fetcher::direct_access {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_util::IsOk;
using testing_util::OriginServer;
using testing_util::TLSOrigin;

ClientOptions trusting(const TLSOrigin& origin) {
  ClientOptions o;
  o.CAFile = origin.CAFile();
  return o;
}

TEST(TLSFetch, RefererIsKeptOverHTTPSAndDroppedFromHTTPSToHTTP) {
  TLSOrigin tls;
  OriginServer plain([](const auto&) { return OriginServer::Reply(200, "plain"); });
  HTTPClient client(trusting(tls));

  auto toPlain = client.Get(tls.URL("/to?url=" + plain.URL("/landing")), 100);
  ASSERT_THAT(toPlain, IsOk());
  EXPECT_EQ(toPlain->Body, "plain");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].Has("referer"));

  auto toSecure = client.Get(tls.URL("/to?url=/final"), 100);
  ASSERT_THAT(toSecure, IsOk());
  EXPECT_EQ(toSecure->Body, "secure");
  auto refs = tls.Referers();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[2], tls.URL("/to?url=/final"));
}

TEST(TLSFetch, UnverifiableCertificateFailsTheFetch) {
  TLSOrigin tls;
  HTTPClient client(ClientOptions{});  // the system's bundle: the test certificate is unknown
  auto r = client.Get(tls.URL("/page"), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("certificate"));
  EXPECT_TRUE(tls.Referers().empty());  // no request got through
}

}  // namespace
}  // namespace fetcher::direct_access

// The dashboard's files under /_/: the page, the hashed files it names, and the header rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "ormund/apis/dashboard.h"
#include "ormund/apis/dashboard_assets.h"
#include "tests/ormund/apis/fixture.h"

namespace ormund::apis::testing {
namespace {

using ::testing::HasSubstr;

class DashboardTest : public ApiFixture {};

TEST_F(DashboardTest, ThePageAndItsFilesWithTheirCacheAndPolicyHeaders) {
  Response page = Do("GET", "/_/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The page itself is never cached without a check, so it always names the current hashed files.
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(page.headers.Get("Content-Security-Policy"), kDashboardCSP);
  EXPECT_THAT(page.body, HasSubstr("<div id=\"app\"></div>"));
  EXPECT_EQ(Do("GET", "/_/index.html").body, page.body);

  // Every file the page names is served, with the long cache; nothing is left unbuilt.
  std::smatch m;
  // Each match is a src or href attribute with a ./ path; rest then keeps only the text after the
  // match, so the next search moves on.
  std::string rest = page.body;
  int named = 0;
  while (std::regex_search(rest, m, std::regex(R"((?:src|href)="\./([^"]+)\")"))) {
    SCOPED_TRACE(m[1].str());
    Response f = Do("GET", "/_/" + m[1].str());
    EXPECT_EQ(f.status, 200);
    EXPECT_FALSE(f.body.empty());
    // The hashed files get a long cache, unlike the page.
    EXPECT_EQ(f.headers.Get("Cache-Control"), "max-age=1209600, stale-while-revalidate=86400");
    EXPECT_EQ(f.headers.Get("Content-Security-Policy"), kDashboardCSP);
    named++;
    rest = m.suffix();
  }
  EXPECT_EQ(named, 3);  // script, style, icon
  // The embedded assets total less than 1 MiB.
  EXPECT_LT(DashboardAssetBytes(), 1024u * 1024u);

  Response missing = Do("GET", "/_/no-such-file.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("File not found."));
  Response bare = Do("GET", "/_");
  // The path without a trailing slash redirects to the folder form.
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.Get("Location"), "/_/");
}

TEST_F(DashboardTest, CompressionConditionsAndHead) {
  const DashboardAsset* js = nullptr;
  for (const auto& a : DashboardAssets()) {
    // The last .js asset found is used; its gzip form is built in advance and must not be empty.
    if (a.name.ends_with(".js")) js = &a;
  }
  ASSERT_NE(js, nullptr);
  ASSERT_FALSE(js->gzip.empty());
  const std::string path = "/_/" + std::string(js->name);

  struct Case {
    const char* name;
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {
      {"none", nullptr, false},
      {"gzip", "Accept-Encoding: gzip, deflate, br", true},
      {"refused", "Accept-Encoding: gzip;q=0, br", false},
      {"any", "Accept-Encoding: *", true},
  };
  // q=0 means the client refuses gzip, so the raw bytes are sent; * accepts any encoding, gzip
  // included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> h;
    if (c.acceptEncoding) h.push_back(c.acceptEncoding);
    Response r = Do("GET", path, "", "", h);
    ASSERT_EQ(r.status, 200);
    // Vary names Accept-Encoding in every case, since the body depends on that header.
    EXPECT_THAT(std::string(r.headers.Get("Vary")), HasSubstr("Accept-Encoding"));
    EXPECT_EQ(r.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(r.body, c.gzip ? js->gzip : js->raw);
    // The tag of what was sent gives 304 without a body.
    std::string etag(r.headers.Get("ETag"));
    // The tag is sent back in weak form together with the same Accept-Encoding header, if any.
    h.push_back("If-None-Match: W/" + etag);
    Response again = Do("GET", path, "", "", h);
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
  }
  Response head = Do("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD without Accept-Encoding reports the raw size while sending no body.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(js->raw.size()));
}

}  // namespace
}  // namespace ormund::apis::testing

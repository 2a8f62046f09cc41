#include "ormund/util/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ormund/util/quote.h"
#include "tests/testing/matchers.h"
#include "tests/testing/vectors.h"

namespace ormund::url {
namespace {

using testing_util::ErrorText;
using testing_util::IsOk;

std::string normalise(const std::string& host) {
  std::string h = ToLowerUnicode(host);
  return h.rfind("www.", 0) == 0 ? h.substr(4) : h;
}

TEST(URLParse, ReferenceVectors) {
  auto found = testing_util::LoadVectors("url_parse.json");
  if (!found) GTEST_SKIP() << "url_parse.json not found among the shared vectors";
  const auto& cases = *found;
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    std::string input = c["input"];
    std::string category = c["category"];
    SCOPED_TRACE(category + ": " + Quote(input, QuoteStyle::kUnicode));
    // Cases with a note are not binding; control characters in the fragment are covered below.
    if (c.contains("note")) continue;
    auto u = Parse(input);
    if (c["ok"].get<bool>()) {
      ASSERT_THAT(u, IsOk());
      EXPECT_EQ(u->Host, c["host"].get<std::string>());
      EXPECT_EQ(normalise(u->Host), c["normalised"].get<std::string>());
      continue;
    }
    ASSERT_FALSE(u.ok());
    std::string want = c["error"];
    bool ourWording = category == "control" ||
                      (category == "userinfo" && want.find("invalid URL escape") == std::string::npos);
    if (ourWording) {
      // Only the reason's wording is ours here; the quoted URL is fixed.
      std::string prefix = want.substr(0, want.find("\": ") + 3);
      EXPECT_THAT(u.error().Text(), testing::StartsWith(prefix));
      EXPECT_NE(u.error().Text(), prefix);
    } else {
      EXPECT_EQ(u.error().Text(), want);
    }
  }
}

TEST(URLParse, ErrorsWithTheirExactText) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {"http://host/a\tb", "parse \"http://host/a\\tb\": invalid control character in URL"},
      {"http://host/\x7f", "parse \"http://host/\\x7f\": invalid control character in URL"},
      // A control character in the fragment is refused too, and the fragment is then quoted.
      {"http://host/#a\tb", "parse \"http://host/#a\\tb\": invalid control character in URL"},
      {"#\r\n", "parse \"#\\r\\n\": invalid control character in URL"},
      {"http://us{er@host/", "parse \"http://us{er@host/\": invalid user part in URL"},
      {"http://üser@host/", "parse \"http://üser@host/\": invalid user part in URL"},
      {":x", "parse \":x\": missing protocol scheme"},
      {"9:b/c:d", "parse \"9:b/c:d\": first path segment in URL cannot contain colon"},
      {"http://h/%\xe4\xbe\x8b", "parse \"http://h/%例\": invalid URL escape \"%\\xe4\\xbe\""},
      {"http://h/\xff%zz", "parse \"http://h/\\xff%zz\": invalid URL escape \"%zz\""},
      {"http://h/\xc2\xa0%zz", "parse \"http://h/\\u00a0%zz\": invalid URL escape \"%zz\""},
      {"http://h/\xf3\xa0\x80\x81%zz",
       "parse \"http://h/\\U000e0001%zz\": invalid URL escape \"%zz\""},
      {"http://a^b/", "parse \"http://a^b/\": invalid character \"^\" in host name"},
      {"http://a\\b/", "parse \"http://a\\\\b/\": invalid character \"\\\\\" in host name"},
      {"http://[::1]:8x/", "parse \"http://[::1]:8x/\": invalid port \":8x\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.input, QuoteStyle::kUnicode));
    EXPECT_THAT(Parse(c.input), ErrorText(c.error));
  }
}

TEST(URLParse, Parts) {
  auto u = Parse("HTTPS://us%40er:p%3Aw@Host.Example:8443/a%20b/c?q=1&r=%zz#fr%41g");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->Scheme, "https");
  ASSERT_TRUE(u->User.has_value());
  EXPECT_EQ(u->User->Username, "us@er");
  EXPECT_EQ(u->User->Password, "p:w");
  EXPECT_EQ(u->Host, "Host.Example:8443");
  EXPECT_EQ(u->Hostname(), "Host.Example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/a b/c");
  EXPECT_EQ(u->EscapedPath(), "/a%20b/c");
  EXPECT_EQ(u->RawQuery, "q=1&r=%zz");
  EXPECT_EQ(u->Fragment, "frAg");
  EXPECT_EQ(u->String(), "https://us%40er:p%3Aw@Host.Example:8443/a%20b/c?q=1&r=%zz#fr%41g");

  auto v6 = Parse("http://[fe80::1%25en0]:80/");
  ASSERT_THAT(v6, IsOk());
  EXPECT_EQ(v6->Hostname(), "fe80::1%en0");
  EXPECT_EQ(v6->Port(), "80");

  auto opaque = Parse("mailto:someone@example.com");
  ASSERT_THAT(opaque, IsOk());
  EXPECT_EQ(opaque->Opaque, "someone@example.com");
  EXPECT_EQ(opaque->Host, "");

  auto spaced = Parse("http://host/with space/<x>?a b");
  ASSERT_THAT(spaced, IsOk());
  EXPECT_EQ(spaced->EscapedPath(), "/with%20space/%3Cx%3E");
}

TEST(URLParse, LongAndOddInputsDoNotFail) {
  std::string longURL = "http://host/" + std::string(4 << 20, 'a');
  EXPECT_THAT(Parse(longURL), IsOk());
  std::string badUTF8 = "http://host/\xff\xfe\xc0\x80";
  EXPECT_THAT(Parse(badUTF8), IsOk());
  auto u = Parse("http://%ff%C3/");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(ToLowerUnicode(u->Host), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ToLowerUnicode, SimpleMappings) {
  EXPECT_EQ(ToLowerUnicode("WWW.ÄBC.DE"), "www.äbc.de");
  EXPECT_EQ(ToLowerUnicode("İSTANBUL"), "istanbul");
  EXPECT_EQ(ToLowerUnicode("ΣΑΣ"), "σασ");
  EXPECT_EQ(ToLowerUnicode("ǅ"), "ǆ");
  EXPECT_EQ(ToLowerUnicode("Ⅻ"), "ⅻ");
  EXPECT_EQ(ToLowerUnicode("𐐀"), "𐐨");
  EXPECT_EQ(ToLowerUnicode("例え.jp"), "例え.jp");
}

}  // namespace
}  // namespace ormund::url

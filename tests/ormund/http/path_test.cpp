#include "ormund/http/path.h"

#include <gtest/gtest.h>

#include "tests/testing/vectors.h"
#include "tests/testing/matchers.h"

namespace ormund::http {
namespace {

TEST(PathClean, ReferenceVectors) {
  auto cases = testing_util::LoadVectors("path_clean.json");
  if (!cases) GTEST_SKIP() << "shared/vectors/path_clean.json not found";
  for (const auto& c : *cases) {
    const std::string in = c["in"];
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), c["out"].get<std::string>());
    if (c.contains("router_redirect")) {
      auto target = RedirectTargetForUncleanPath(in);
      if (c["router_redirect"].is_null()) {
        EXPECT_FALSE(target.has_value()) << *target;
      } else {
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(*target, c["router_redirect"].get<std::string>());
      }
    }
  }
}

TEST(PathUnescape, DecodesAndRejectsBadEscapes) {
  EXPECT_EQ(*PathUnescape("/a%20b%2Fc+d"), "/a b/c+d");
  EXPECT_EQ(*QueryUnescape("a+b%26c"), "a b&c");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathUnescape(bad).ok());
  }
  // The check without decoding agrees with decoding.
  for (const char* s : {"", "/a%20b", "%", "%2", "%zz", "a%g1", "%41%", "%%41", "x%4a%4B", "%2%41"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ValidEscapes(s), PathUnescape(s).ok());
  }
}

TEST(SafeRedirectPath, NeverPointsToAnotherHost) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/docs/", "/docs/"}, {"//evil.com/", "/evil.com/"}, {"/\\evil.com", "/evil.com"},
      {"\\\\/x", "/x"},     {"/", "/"},                    {"a/b", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeRedirectPath(c.in), c.out);
  }
}

}  // namespace
}  // namespace ormund::http

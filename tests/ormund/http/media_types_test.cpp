#include <gtest/gtest.h>

#include "ormund/http/http_date.h"
#include "ormund/http/static_files.h"
#include "tests/testing/vectors.h"

namespace ormund::http {
namespace {

TEST(DetectContentType, ReferenceVectors) {
  auto cases = testing_util::LoadVectors("sniff.json");
  if (!cases) GTEST_SKIP() << "shared/vectors/sniff.json not found";
  for (const auto& c : *cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(DetectContentType(testing_util::DecodeBase64(c["in_b64"])), c["out"].get<std::string>());
  }
}

TEST(TypeByExtension, BuiltinAndSystemTable) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".json"), "application/json");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  Time t = Time::FromUnixMillis(1710506096789);  // 2024-03-15 12:34:56.789 UTC
  EXPECT_EQ(FormatHTTPDate(t), "Fri, 15 Mar 2024 12:34:56 GMT");
  for (const char* s : {"Fri, 15 Mar 2024 12:34:56 GMT", "Friday, 15-Mar-24 12:34:56 GMT",
                        "Fri Mar 15 12:34:56 2024"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ParseHTTPDate(s).UnixMillis(), 1710506096000);
  }
  EXPECT_TRUE(ParseHTTPDate("not a date").IsZero());
  EXPECT_TRUE(ParseHTTPDate("Fri, 15 Mar 2024 12:34:56 GMT trailing").IsZero());
}

}  // namespace
}  // namespace ormund::http

/*
 * Tests how submitted request bodies become JSON data plus file parts. FormValue turns one text
 * value into a JSON value. FormValues gathers repeated keys into arrays and lays an @jsonPayload
 * object over the result. ReadSubmittedData picks a parser from the content type and handles
 * multipart, url-encoded, JSON and empty bodies.
 */
#include <gtest/gtest.h>

#include "ormund/apis/detail/submitted_data.h"
#include "tests/testing/matchers.h"

namespace ormund::apis::detail {
namespace {

using Json = nlohmann::json;
using testing_util::ErrorIs;
using testing_util::IsOk;

// Conversion is narrow: "-1.5" becomes a number, but "1.0", "1.", "007", "1e5", "True" and a
// 20-digit number stay text, and numbers come out as doubles, so "12" is 12.0.
TEST(SubmittedDataTest, FormValues) {
  struct Case {
    const char* text;
    Json want;
  } cases[] = {
      {"true", true},    {"false", false},  {"True", "True"}, {"12", 12.0},    {"-1.5", -1.5},
      {"007", "007"},    {"1.0", "1.0"},    {"1.", "1."},     {"-", "-"},      {".", "."},
      {"1-2", "1-2"},    {"", ""},          {"1e5", "1e5"},   {"abc", "abc"},
      {"12345678901234567890", "12345678901234567890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormValue(c.text), c.want);
  }
  // The three values of a become an array in their order, then the payload object replaces b's
  // form value and adds c as null.
  auto v = FormValues({{"a", "1"}, {"b", "x"}, {"a", "2"}, {"a", "3"}, {"@jsonPayload", R"({"b":[1],"c":null})"}});
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(*v, Json::parse(R"({"a":[1,2,3],"b":[1],"c":null})"));
  // The payload must be a JSON object; an array or malformed JSON fails the whole call.
  EXPECT_FALSE(FormValues({{"@jsonPayload", "[1]"}}).ok());
  EXPECT_FALSE(FormValues({{"@jsonPayload", "{"}}).ok());
}

TEST(SubmittedDataTest, Multipart) {
  const std::string body =
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a \\\"q\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"u\"; filename*=UTF-8''%C3%A9.txt\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n\r\n"
      "--b--\r\nepilogue";
  // The preamble and epilogue are ignored, and the part with an empty filename yields neither data
  // nor a file, which leaves two files.
  auto d = ReadSubmittedData("multipart/form-data; boundary=\"b\"", body);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->data, Json::parse(R"({"title":"hello"})"));
  ASSERT_EQ(d->files.size(), 2u);
  EXPECT_EQ(d->files[0].field, "doc");
  // Backslash escapes inside the quoted filename are undone.
  EXPECT_EQ(d->files[0].filename, "a \"q\".txt");
  // CRLF inside the content is kept; only the CRLF before the next boundary is dropped.
  EXPECT_EQ(d->files[0].bytes, "line1\r\nline2");
  // The filename* form is percent-decoded into raw UTF-8 bytes.
  EXPECT_EQ(d->files[1].filename, "\xC3\xA9.txt");

  struct Case {
    const char* name;
    std::string contentType, body;
  } bad[] = {
      {"no boundary", "multipart/form-data", "--b--"},
      {"no first boundary", "multipart/form-data; boundary=b", "nothing here"},
      {"unterminated", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"headers without end", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data"},
      {"bad header line", "multipart/form-data; boundary=b", "--b\r\nbroken\r\n\r\nx\r\n--b--"},
  };
  // Every malformed body must fail rather than return partial data.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadSubmittedData(c.contentType, c.body).ok());
  }
}

// An empty type is accepted only with an empty body; media types are matched without regard to
// case, and parameters such as charset are ignored.
TEST(SubmittedDataTest, ContentTypes) {
  EXPECT_THAT(ReadSubmittedData("", ""), IsOk());
  EXPECT_THAT(ReadSubmittedData("application/json; charset=utf-8", R"({"a":1})"), IsOk());
  EXPECT_THAT(ReadSubmittedData("Application/JSON", ""), IsOk());
  EXPECT_THAT(ReadSubmittedData("text/plain", "a=1"), ErrorIs(ErrUnsupportedContentType));
  EXPECT_THAT(ReadSubmittedData("", "a=1"), ErrorIs(ErrUnsupportedContentType));
  EXPECT_FALSE(ReadSubmittedData("application/x-www-form-urlencoded", "a=%zz").ok());
  // "+" decodes to a space, the empty pair between "&&" is skipped, and a key with no "=" gets an
  // empty string.
  auto u = ReadSubmittedData("application/x-www-form-urlencoded", "a=1&a=x+y&&b");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->data, Json::parse(R"({"a":[1,"x y"],"b":""})"));
}

}  // namespace
}  // namespace ormund::apis::detail

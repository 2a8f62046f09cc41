#include "ormund/http/picker.h"

#include <gtest/gtest.h>

#include "tests/testing/matchers.h"

namespace ormund::http {
namespace {

using testing_util::ErrorText;

TEST(PickFields, Rules) {
  struct Case {
    const char* name;
    const char* body;
    const char* fields;
    PickMode mode;
    const char* want;
  } cases[] = {
      {"keys and nested paths", R"({"e":"x","b":{"d":3,"c":2},"a":1})", "a, b.c", PickMode::kValue,
       R"({"a":1,"b":{"c":2}})"},
      {"each object of a list", R"([{"a":1,"b":2},{"a":3,"b":4}])", "a", PickMode::kValue, R"([{"a":1},{"a":3}])"},
      {"list of scalars untouched", R"([1,2])", "a", PickMode::kValue, "[1,2]"},
      {"path into a list of objects", R"({"x":[{"a":1,"b":2}],"y":0})", "x.b", PickMode::kValue, R"({"x":[{"b":2}]})"},
      {"list envelope picks items only",
       R"({"items":[{"id":"x","n":1}],"page":1,"perPage":30,"totalItems":1,"totalPages":1})", "id",
       PickMode::kListEnvelope, R"({"items":[{"id":"x"}],"page":1,"perPage":30,"totalItems":1,"totalPages":1})"},
      {"star keeps the rest with its modifier", R"({"a":"<p>Hello <b>world</b></p>","b":{"c":1,"d":2}})",
       "*:excerpt(5),b.c", PickMode::kValue, R"({"a":"Hello","b":{"c":1}})"},
      {"whole key beats a longer path", R"({"b":{"c":1,"d":2}})", "b,b.c", PickMode::kValue, R"({"b":{"c":1,"d":2}})"},
      {"unknown keys give an empty object", R"({"a":1})", "zzz", PickMode::kValue, "{}"},
      {"comma inside parentheses", R"({"t":"<div><p>One</p><p>Two</p></div>","a":1,"b":2})",
       "t:excerpt(5, true),a", PickMode::kValue, R"({"a":1,"t":"One T..."})"},
      {"modifier leaves non-strings alone", R"({"n":12345})", "n:excerpt(2)", PickMode::kValue, R"({"n":12345})"},
      {"numbers are reparsed", R"({"n":1.0,"m":2.50})", "n,m", PickMode::kValue, R"({"m":2.5,"n":1})"},
      {"escaping on output", R"({"s":"<&>"})", "s", PickMode::kValue, R"({"s":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PickFields(c.body, c.fields, c.mode);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PickFields, ModifierErrors) {
  struct Case {
    const char* fields;
    const char* err;
  } cases[] = {
      {"a:excerpt", "max argument is required - expected (max, withEllipsis?)"},
      {"a:excerpt()", "max argument is required - expected (max, withEllipsis?)"},
      {"a:excerpt(1,true,3)", "too many arguments - expected (max, withEllipsis?)"},
      {"a:excerpt(0)", "max argument must be > 0"},
      {"a:excerpt(-4)", "max argument must be > 0"},
      {"a:excerpt(abc)", "max argument must be > 0"},
      {"a:upper(1)", "missing or invalid modifier \"upper\""},
      {"a:", "invalid or empty modifier expression \"\""},
      {"a: ()", "invalid or empty modifier expression \" ()\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    EXPECT_THAT(PickFields(R"({"a":"x"})", c.fields), ErrorText(c.err));
  }
}

TEST(Excerpt, TextOfHTML) {
  struct Case {
    const char* html;
    size_t max;
    bool ellipsis;
    const char* want;
  } cases[] = {
      {"<script>x()</script><style>p{}</style>Hi <span>the</span>re", 100, false, "Hi there"},
      {"a<div>b</div>c", 100, false, "a b c"},
      {"a<b>b</b><i>c</i>", 100, false, "abc"},
      {"<head><title>T</title></head><body><p>  many \n\t spaces </p></body>", 100, false, "many spaces"},
      {"<div><button>b</button><textarea>t</textarea><select><option>o</select>out<img alt=y><svg><text>s</text></svg></div>",
       100, false, "out"},
      {"plain text", 5, true, "plain..."},
      {"plain text", 6, true, "plain..."},
      {"plain text", 100, true, "plain text"},
      {"h\xC3\xA9llo", 2, false, "h"},
      {"<p>x</p><p>y</p>", 1, false, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(Excerpt(c.html, c.max, c.ellipsis), c.want);
  }
}

}  // namespace
}  // namespace ormund::http

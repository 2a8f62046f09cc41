/*
 * Tests the json writer and parser. AppendNumber and AppendString are checked against reference
 * files, escaping at every offset of a long string, and non-finite numbers written as null. Parse
 * turns every number into a double, prefixes every error with "json: " and limits nesting depth.
 * Write sorts object keys, while the streaming Writer keeps call order except inside a Val.
 */
#include "ormund/util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "tests/testing/vectors.h"
#include "tests/testing/matchers.h"

namespace ormund::json {
namespace {

using testing_util::IsOk;

TEST(JsonWriterTest, FloatVectors) {
  auto cases = testing_util::LoadVectors("json_float.json");
  if (!cases) GTEST_SKIP() << "reference cases not found";
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    std::string in = c["in"];
    SCOPED_TRACE(in);
    // The expected double is given as its bit pattern in hex and copied in with memcpy, so the
    // input is exact and needs no parsing.
    uint64_t bits = std::stoull(c["bits"].get<std::string>(), nullptr, 16);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    std::string out;
    AppendNumber(out, d);
    EXPECT_EQ(out, c["out"].get<std::string>());
    // The same through the parser: whatever number text comes in is held as that double.
    auto parsed = Parse(in);
    ASSERT_THAT(parsed, IsOk());
    // Going through Parse and Write must produce the same text as writing the double directly.
    EXPECT_EQ(Write(*parsed), c["out"].get<std::string>());
  }
}

TEST(JsonWriterTest, StringVectors) {
  auto cases = testing_util::LoadVectors("json_string.json");
  if (!cases) GTEST_SKIP() << "reference cases not found";
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    // Inputs are stored in base64 so arbitrary bytes survive the JSON file; the trace shows that
    // base64 form.
    std::string in = testing_util::DecodeBase64(c["in_b64"]);
    SCOPED_TRACE(c["in_b64"].get<std::string>());
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, c["out"].get<std::string>());
  }
}

// Long strings are scanned a word at a time: whatever needs escaping must be found at any offset,
// including a sequence that straddles two words.
TEST(JsonWriterTest, EscapesFoundAtEveryOffsetOfALongString) {
  const std::string specials[] = {std::string(1, '\0'), "\x1f", "\n", "\"", "\\", "<", ">", "&", "\x7f",
                                  "\xff", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xe2\x80"};
  for (const std::string& special : specials) {
    std::string alone;
    AppendString(alone, special);
    // Strips the surrounding quotes AppendString adds, leaving just the escaped form of the
    // special bytes.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    // Padding always totals 24 bytes while the special moves from offset 0 to 24; at offset 7, a
    // two-byte special spans indexes 7 and 8.
    for (size_t at = 0; at <= 24; ++at) {
      const std::string before(at, 'a'), after(24 - at, 'z');
      std::string out;
      AppendString(out, before + special + after);
      EXPECT_EQ(out, "\"" + before + escaped + after + "\"") << "offset " << at;
    }
  }
}

// NaN and both infinities have no JSON form, so each is written as null.
TEST(JsonWriterTest, NonFiniteNumbersAreNull) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    AppendNumber(out, d);
    EXPECT_EQ(out, "null");
  }
}

TEST(JsonParseTest, EveryNumberBecomesADouble) {
  struct Case {
    const char* in;
    const char* out;  // "" for an error, whose text starts with err
    const char* err = "";
  } cases[] = {
      {"1", "1"},
      {"-5", "-5"},
      {"12345678901234567890", "12345678901234567000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"1e400", "", "json: number overflow parsing '1e400'"},
      {"2.50", "2.5"},
      {"-0", "-0"},
      {R"([-0,1e-0,-0.0,-0.5,-0e1,"-0",{"-0":-0}])", R"([-0,1,-0,-0.5,-0,"-0",{"-0":-0}])"},
      {"-01", "", "json: parse error at line 1, column 3: syntax error while parsing value"},
      {R"({"b":[1,2.0,{"z":3}],"a":0})", R"({"a":0,"b":[1,2,{"z":3}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    if (*c.out == '\0') {
      ASSERT_FALSE(v.ok());
      EXPECT_THAT(v.error().Text(), testing::StartsWith(c.err));
      continue;
    }
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(Write(*v), c.out);
  }
  // Numbers nested in arrays and objects, and a bare top-level number, all become floats as well.
  auto v = Parse(R"({"n":[7,{"m":8}],"top":9})");
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE((*v)["top"].is_number_float());
  EXPECT_TRUE((*v)["n"][0].is_number_float());
  EXPECT_TRUE((*v)["n"][1]["m"].is_number_float());
  auto top = Parse("42");
  ASSERT_THAT(top, IsOk());
  EXPECT_TRUE(top->is_number_float());
}

TEST(JsonParseTest, Errors) {
  for (const char* in : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\xff\"", "1 2"}) {
    SCOPED_TRACE(in);
    auto v = Parse(in);
    ASSERT_FALSE(v.ok());
    // rfind with position 0 is a starts-with check; the next line makes sure the underlying
    // library's exception text is not passed through.
    EXPECT_EQ(v.error().Text().rfind("json: ", 0), 0u) << v.error().Text();
    EXPECT_EQ(v.error().Text().find("[json.exception"), std::string::npos);
  }
  // 20000 levels exceeds the parser's depth limit and gets a fixed message, while 1000 levels
  // parses.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "json: exceeded max nesting depth");
  std::string fine(1000, '[');
  fine += std::string(1000, ']');
  EXPECT_THAT(Parse(fine), IsOk());
}

TEST(JsonWriterTest, ValuesAndKeyOrder) {
  Value v = Value::object();
  v["b"] = 1;                       // an integer put in by code stays an integer
  v["a"] = Value::array({true, nullptr, 2.5, "x<y"});
  // The largest uint64 is written exactly, not through a double.
  v["\xc3\xa9"] = 18446744073709551615ull;
  v["B"] = -3;
  v["e"] = Value::object();
  v["f"] = Value::array();
  EXPECT_EQ(Write(v),
            R"({"B":-3,"a":[true,null,2.5,"x\u003cy"],"b":1,"e":{},"f":[],"é":18446744073709551615})");
  // Binary values are written as base64 strings.
  EXPECT_EQ(Write(Value::binary({1, 2, 3, 4})), R"("AQIDBA==")");
}

TEST(JsonWriterTest, StreamingWriterKeepsCallerOrder) {
  std::string out;
  Writer w(out);
  // Each call appends directly, so output follows call order; Raw inserts its text unchanged, and
  // Val goes through Write, which sorts b and a.
  w.BeginObject()
      .Key("z").String("a&b")
      .Key("list").BeginArray().Int(1).Number(0.5).Null().BeginObject().EndObject().EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("obj").BeginObject().Key("k").Bool(false).EndObject()
      .Key("raw").Raw(R"({"x":1})")
      .Key("val").Val(Value::object({{"b", 2}, {"a", 1}}))
      .EndObject();
  EXPECT_EQ(out,
            R"({"z":"a\u0026b","list":[1,0.5,null,{}],"empty":[],"obj":{"k":false},)"
            R"("raw":{"x":1},"val":{"a":1,"b":2}})");
  std::string top;
  // A temporary Writer works for a top-level array too.
  Writer(top).BeginArray().String("a").String("b").EndArray();
  EXPECT_EQ(top, R"(["a","b"])");
}

}  // namespace
}  // namespace ormund::json

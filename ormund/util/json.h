// JSON for the whole system: nlohmann::json is the DOM for parsed values (object keys kept in byte
// order), and our own writer produces every JSON text with the host's reply rules:
//   - compact; "<", ">", "&" written as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029,
//     invalid UTF-8 replaced by U+FFFD (\ufffd);
//   - object keys of a Value in ascending byte order (records with a declared member order are
//     written member by member through Writer);
//   - numbers: integers stored in a Value as integers are written as such; doubles in the shortest
//     form that reads back to the same double, without ".0", with an exponent ("1e+21", "1e-7")
//     only from 1e21 up and below 1e-6.
// Decoded numbers: Parse() turns every number into a double (number_float), so a stored 1 reads back
// as the double 1.0 and is written "1", and 12345678901234567890 is written as its double would be
// ("12345678901234567000"). Code that builds a Value may still put integers in it.
// Thread-safe: free functions; a Writer belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ormund/util/result.h"

namespace ormund::json {

using Value = nlohmann::json;

// Parses one JSON text; every number becomes a double. Errors carry the parser's message.
Result<Value> Parse(std::string_view text);

// Compact JSON text of v, no trailing line feed.
std::string Write(const Value& v);
void AppendValue(std::string& out, const Value& v);
// A JSON string literal of s (quotes included), escaped as above.
void AppendString(std::string& out, std::string_view s);
// A JSON number for d in the shortest form; NaN and infinities are written as null.
void AppendNumber(std::string& out, double d);

// Streams JSON with members in the order the caller writes them (records with declared order).
// Commas are inserted automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Number(double d);
  Writer& Int(int64_t i);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Raw(std::string_view json);  // an already written JSON value
  Writer& Val(const Value& v);

 private:
  void beforeValue();
  std::string& out_;
  bool needComma_ = false;
};

}  // namespace ormund::json

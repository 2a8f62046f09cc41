/*
 * Holds a json field's value as JSON text, or monostate for null, normalizing written text so it
 * parses, and on save checks size, validity, nesting depth and, when required, that the value is
 * not blank. The column gets the text or SQL NULL, and record JSON gets the text raw when it
 * parses.
 */
#include <nlohmann/json.hpp>

#include "ormund/db/database.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/json.h"
#include "ormund/util/quote.h"

namespace ormund::records {

using detail::Json;

namespace {

bool validJSON(std::string_view s) { return Json::accept(s.begin(), s.end()); }

// Stored JSON nests at most this many arrays and objects: every common JSON reader takes that
// (Ruby's default limit is 100, serde_json's 128, PHP's 512, Python's about 1000), so a stored
// value never makes the lists that show it unreadable to a client.
constexpr int kMaxJSONDepth = 100;

// Whether valid JSON text nests arrays and objects deeper than max.
bool nestedDeeperThan(std::string_view s, int max) {
  // Brackets are counted only outside strings; inside one, a backslash skips the next character so
  // an escaped quote does not end it. Validate calls this only after the text has parsed, so
  // closers always match an opener.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Returns as soon as level 101 opens, e.g. at the 101st '[' of a run, without scanning the
      // rest.
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

}  // namespace

std::string NormalizeJSONText(std::string_view text) {
  // Empty text becomes the JSON string "" rather than null.
  if (text.empty()) return "\"\"";
  if (text == "null" || text == "true" || text == "false") return std::string(text);
  char c = text.front();
  // Text that starts like a number, string, array or object and parses is kept byte for byte; any
  // other text, such as hello or an unfinished "[1,", is passed to Quote and held as a JSON
  // string.
  if (((c >= '0' && c <= '9') || c == '-' || c == '"' || c == '[' || c == '{') && validJSON(text)) {
    return std::string(text);
  }
  return Quote(text, QuoteStyle::kUnicode);
}

FieldValue JsonField::Prepare(const Json& v) const {
  if (v.is_null()) return std::monostate();
  if (v.is_string()) return NormalizeJSONText(v.get_ref<const std::string&>());
  // Numbers, booleans, arrays and objects are held as the text json::Write makes of them.
  return json::Write(v);
}

FieldValue JsonField::PrepareText(std::string_view text) const { return NormalizeJSONText(text); }

FieldValue JsonField::FromColumn(const db::Stmt& st, int col) const {
  switch (st.ColumnType(col)) {
    case db::Value::Type::Null: return std::monostate();
    // Integer and real columns are turned into text, so a loaded value is only ever a string or
    // monostate.
    case db::Value::Type::Int: return std::to_string(st.ColumnInt(col));
    case db::Value::Type::Real: return detail::numberText(st.ColumnReal(col));
    default: return std::string(st.ColumnText(col));
  }
}

db::Value JsonField::ToColumn(const FieldValue& v) const {
  const std::string* s = std::get_if<std::string>(&v);
  // An empty text binds as NULL, the same as monostate.
  if (!s || s->empty()) return db::Value();
  return db::Value(*s);
}

void JsonField::WriteJSON(json::Writer& w, const FieldValue& v) const {
  const std::string* s = std::get_if<std::string>(&v);
  if (!s || s->empty()) {
    w.Null();
  } else if (validJSON(*s)) {
    w.Raw(*s);
  } else {
    w.String(*s);  // bytes put there by other means than the store; never break the reply
  }
}

std::optional<FieldError> JsonField::Validate(const ValidationContext&, const FieldValue& v) const {
  const std::string* s = std::get_if<std::string>(&v);
  std::string_view value = s ? std::string_view(*s) : std::string_view();
  int64_t limit = maxSize > 0 ? maxSize : kDefaultMaxSize;
  // Size is checked first, on the held bytes; maxSize of 0 or less uses kDefaultMaxSize.
  if (static_cast<int64_t>(value.size()) > limit) {
    return MakeFieldError("validation_json_size_limit",
                          "The maximum allowed JSON size is {{.maxSize}} bytes",
                          {{"maxSize", limit}});
  }
  if (!value.empty() && !validJSON(value)) {
    return MakeFieldError("validation_invalid_json", "Must be a valid json value");
  }
  if (nestedDeeperThan(value, kMaxJSONDepth)) {
    return MakeFieldError("validation_json_too_deep",
                          "JSON must not nest arrays and objects more than {{.maxDepth}} levels deep",
                          {{"maxDepth", kMaxJSONDepth}});
  }
  if (required) {
    std::string_view t = value;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    // Surrounding whitespace is trimmed first, so " {} " is blank just like null, [], {}, "" and a
    // monostate value.
    if (t.empty() || t == "null" || t == "[]" || t == "{}" || t == "\"\"") {
      return MakeFieldError("validation_required", "cannot be blank");
    }
  }
  return std::nullopt;
}

Error JsonField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  return detail::readInt64(def, "maxSize", maxSize);
}

void JsonField::WriteOptions(Json& def) const { def["maxSize"] = maxSize; }

}  // namespace ormund::records

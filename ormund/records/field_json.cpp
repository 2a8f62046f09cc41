#include <nlohmann/json.hpp>

#include <cstdio>

#include "ormund/db/database.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/json.h"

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
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t minCp;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, minCp = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, minCp = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, minCp = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < minCp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Printable as the text escaping rule means it: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Spaces other than U+0020, controls, format characters, separators, private use
// and noncharacters are not.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls, no-break space
  if (cp == 0xAD) return false;                // soft hyphen
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E) return false;
  if (cp == 0x1680) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // separators, embeddings, narrow space
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;  // noncharacters
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0x110BD || cp == 0x110CD) return false;
  if (cp >= 0x1BCA0 && cp <= 0x1BCA3) return false;
  if (cp >= 0x1D173 && cp <= 0x1D17A) return false;
  if (cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F)) return false;
  if (cp >= 0xF0000) return false;  // supplementary private use
  return true;
}

void appendHex(std::string& out, const char* fmt, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x20 || cp == 0x7F) {
          appendHex(out, "\\x%02x", cp);
        } else if (cp < 0x10000) {
          appendHex(out, "\\u%04x", cp);
        } else {
          appendHex(out, "\\U%08x", cp);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string NormalizeJSONText(std::string_view text) {
  if (text.empty()) return "\"\"";
  if (text == "null" || text == "true" || text == "false") return std::string(text);
  char c = text.front();
  if (((c >= '0' && c <= '9') || c == '-' || c == '"' || c == '[' || c == '{') && validJSON(text)) {
    return std::string(text);
  }
  return quoteText(text);
}

FieldValue JsonField::Prepare(const Json& v) const {
  if (v.is_null()) return std::monostate();
  if (v.is_string()) return NormalizeJSONText(v.get_ref<const std::string&>());
  return json::Write(v);
}

FieldValue JsonField::PrepareText(std::string_view text) const { return NormalizeJSONText(text); }

FieldValue JsonField::FromColumn(const db::Stmt& st, int col) const {
  switch (st.ColumnType(col)) {
    case db::Value::Type::Null: return std::monostate();
    case db::Value::Type::Int: return std::to_string(st.ColumnInt(col));
    case db::Value::Type::Real: return detail::numberText(st.ColumnReal(col));
    default: return std::string(st.ColumnText(col));
  }
}

db::Value JsonField::ToColumn(const FieldValue& v) const {
  const std::string* s = std::get_if<std::string>(&v);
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

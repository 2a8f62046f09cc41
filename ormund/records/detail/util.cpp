/*
 * Provides the helpers shared by the field types: readers that copy typed members out of a JSON
 * definition, a process-wide cache of compiled RE2 patterns, small text functions, and the list
 * conversions of select, relation and file fields. The list helpers form a round trip:
 * listToColumn writes a JSON array or plain text, listFromColumn reads it back, and fromList and
 * toList move between a list and the held value. checkDomains applies a field's domain lists to a
 * host taken by hostOfURL.
 */
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "ormund/util/json.h"

namespace ormund::records::detail {

namespace {
Error wrongType(const char* key, const char* want) {
  return Errorf("member %q must be %s", key, want);
}
}  // namespace

Error readString(const Json& d, const char* key, std::string& out) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return Error();
  if (!it->is_string()) return wrongType(key, "a text");
  out = it->get<std::string>();
  return Error();
}

Error readBool(const Json& d, const char* key, bool& out) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return wrongType(key, "a boolean");
  out = it->get<bool>();
  return Error();
}

Error readInt64(const Json& d, const char* key, int64_t& out) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return Error();
  if (!it->is_number()) return wrongType(key, "a number");
  double v = it->get<double>();
  // Checks for a whole number by a round trip through int64: 3.5 becomes 3, and 3.0 differs from
  // 3.5, so the member is refused.
  if (v != static_cast<double>(static_cast<int64_t>(v))) return wrongType(key, "a whole number");
  out = static_cast<int64_t>(v);
  return Error();
}

Error readInt(const Json& d, const char* key, int& out) {
  // Starts from out, so an absent member writes the old value back unchanged.
  int64_t v = out;
  if (Error err = readInt64(d, key, v)) return err;
  if (v > INT32_MAX || v < INT32_MIN) return wrongType(key, "a smaller number");
  out = static_cast<int>(v);
  return Error();
}

Error readOptDouble(const Json& d, const char* key, std::optional<double>& out) {
  auto it = d.find(key);
  if (it == d.end()) return Error();
  // Unlike the plain readers, an explicit null clears the value.
  if (it->is_null()) {
    out.reset();
    return Error();
  }
  if (!it->is_number()) return wrongType(key, "a number or null");
  out = it->get<double>();
  return Error();
}

Error readStrings(const Json& d, const char* key, std::vector<std::string>& out) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return Error();
  if (!it->is_array()) return wrongType(key, "a list of texts");
  // Fills a temporary so that out stays untouched when a later item is not a text.
  std::vector<std::string> v;
  for (const auto& x : *it) {
    if (!x.is_string()) return wrongType(key, "a list of texts");
    v.push_back(x.get<std::string>());
  }
  out = std::move(v);
  return Error();
}

Error readOptStrings(const Json& d, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = d.find(key);
  if (it == d.end()) return Error();
  if (it->is_null()) {
    out.reset();
    return Error();
  }
  std::vector<std::string> v;
  if (Error err = readStrings(d, key, v)) return err;
  out = std::move(v);
  return Error();
}

Json stringsJson(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json optStringsJson(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return stringsJson(*v);
}

std::shared_ptr<const re2::RE2> compiledPattern(const std::string& pattern) {
  // Guards the cache. Compilation happens under the lock, so concurrent callers with the same
  // pattern compile it once.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
  std::lock_guard<std::mutex> l(mu);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  // A pattern that fails to compile is cached as nullptr as well, so it is not recompiled on each
  // call.
  std::shared_ptr<const re2::RE2> result = re->ok() ? re : nullptr;
  // Clearing drops only the cache's references; callers that already hold a shared_ptr keep their
  // pattern.
  if (cache.size() > 1000) cache.clear();  // definitions hold few patterns; bound it anyway
  cache.emplace(pattern, result);
  return result;
}

bool matches(const std::string& pattern, std::string_view text) {
  auto re = compiledPattern(pattern);
  // Uses a partial match, so an unanchored pattern matches anywhere in the text; a pattern that
  // does not compile matches nothing.
  return re && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a continuation byte (10xxxxxx): é is C3 A9, which counts as 1.
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

std::string numberText(double d) {
  std::string out;
  json::AppendNumber(out, d);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string hostOfURL(std::string_view u) {
  size_t p = u.find("://");
  std::string_view rest = p == std::string_view::npos ? u : u.substr(p + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  // The last colon is taken as the port separator, which is why bracketed IPv6 hosts return
  // earlier.
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) rest = rest.substr(0, colon);
  return std::string(rest);
}

}  // namespace ormund::records::detail

#include "ormund/db/database.h"

namespace ormund::records::detail {

std::string listColumnType(const query::Dialect& d, bool multiple) {
  return multiple ? std::string(d.Type(query::ColumnType::Json)) + " DEFAULT '[]' NOT NULL"
                  : std::string(d.Type(query::ColumnType::Text)) + " DEFAULT '' NOT NULL";
}

FieldValue fromList(std::vector<std::string> list, bool multiple) {
  if (multiple) return list;
  // A single-value field keeps only the last item, and an empty list gives empty text.
  return list.empty() ? std::string() : list.back();
}

std::vector<std::string> toList(const FieldValue& v) {
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return *l;
  if (auto* s = std::get_if<std::string>(&v)) {
    // Empty text counts as no item, so a single value of "" maps to an empty list.
    if (s->empty()) return {};
    return {*s};
  }
  return {};
}

FieldValue listFromColumn(const db::Stmt& st, int col, bool multiple) {
  std::string_view text = st.ColumnText(col);
  if (!multiple) return std::string(text);
  return TextAsList(text);
}

db::Value listToColumn(const FieldValue& v, bool multiple) {
  if (!multiple) return db::Value(ValueText(v));
  std::string out = "[";
  bool first = true;
  for (const auto& s : toList(v)) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, s);
  }
  out += ']';
  return db::Value(std::move(out));
}

void writeListJSON(json::Writer& w, const FieldValue& v, bool multiple) {
  if (!multiple) {
    w.String(ValueText(v));
    return;
  }
  w.BeginArray();
  for (const auto& s : toList(v)) w.String(s);
  w.EndArray();
}

}  // namespace ormund::records::detail

namespace ormund::records::detail {

std::optional<FieldError> checkDomains(const std::optional<std::vector<std::string>>& except,
                                       const std::optional<std::vector<std::string>>& only,
                                       const std::string& host, const char* code,
                                       const char* message) {
  // An absent or empty list imposes nothing. A host must be in only when that list is non-empty
  // and must not be in except; both failures give the same error.
  if (only && !only->empty() &&
      std::find(only->begin(), only->end(), host) == only->end()) {
    return MakeFieldError(code, message);
  }
  if (except && !except->empty() &&
      std::find(except->begin(), except->end(), host) != except->end()) {
    return MakeFieldError(code, message);
  }
  return std::nullopt;
}

}  // namespace ormund::records::detail

/*
 * Parses the fields expression into a map from dot-separated key paths to an optional excerpt
 * modifier, then walks the parsed JSON and drops every object member that no path names,
 * shortening named string values with Excerpt where a modifier is given. splitTopLevel keeps the
 * commas inside "excerpt(10, true)" with their entry. pickObject expands "*", keeps whole matches
 * and recurses with the rest of each longer path, while pickValue applies this to an object or to
 * each object of a list. PickFields parses the expression before the JSON, so a modifier error is
 * reported even for invalid JSON.
 */
#include "ormund/http/picker.h"

#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ormund/util/json.h"

namespace ormund::http {

namespace {

// The limit handed to Excerpt; parseModifier only returns one with max greater than 0.
struct Modifier {
  size_t max = 0;
  bool withEllipsis = false;
};

// Field path -> its modifier, if any.
using Fields = std::map<std::string, std::optional<Modifier>>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on commas that are not inside parentheses or quotes.
std::vector<std::string_view> splitTopLevel(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // quoted text.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // An unmatched ")" is ignored instead of driving depth negative, so later top-level commas
      // still split.
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is always pushed, so "" gives one empty entry and "a,,b" an empty middle one;
  // parseFields skips both after trimming.
  out.push_back(s.substr(start));
  return out;
}

bool parseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

Result<Modifier> parseModifier(std::string_view raw) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  // Parentheses, commas and whitespace are all separators, so "excerpt(10,true)" and "excerpt 10
  // true" both give the tokens excerpt, 10, true.
  auto isSep = [](char c) { return c == '(' || c == ')' || c == ',' || isSpace(c); };
  while (i < raw.size()) {
    while (i < raw.size() && isSep(raw[i])) ++i;
    size_t start = i;
    while (i < raw.size() && !isSep(raw[i])) ++i;
    if (i > start) tokens.push_back(raw.substr(start, i - start));
  }
  if (tokens.empty()) return Errorf("invalid or empty modifier expression %q", raw);
  if (tokens[0] != "excerpt") return Errorf("missing or invalid modifier %q", tokens[0]);
  size_t args = tokens.size() - 1;
  if (args == 0) return Error::New("max argument is required - expected (max, withEllipsis?)");
  if (args > 2) return Error::New("too many arguments - expected (max, withEllipsis?)");
  long long max = 0;
  {
    std::string_view a = tokens[1];
    bool neg = false;
    if (!a.empty() && (a[0] == '+' || a[0] == '-')) {
      neg = a[0] == '-';
      a.remove_prefix(1);
    }
    bool ok = !a.empty();
    for (char c : a) {
      if (c < '0' || c > '9') ok = false;
    }
    // Only digit strings shorter than 18 are accumulated, which fits in long long; longer ones
    // become 2^62 or, when negative, -1. Non-digit text leaves 0. Example: "+7" gives 7, while
    // "-5" and "abc" are rejected below.
    if (ok && a.size() < 18) {
      for (char c : a) max = max * 10 + (c - '0');
      if (neg) max = -max;
    } else if (ok) {
      max = neg ? -1 : (1LL << 62);
    }
  }
  if (max <= 0) return Error::New("max argument must be > 0");
  Modifier m;
  m.max = static_cast<size_t>(max);
  // Only the spellings parseBool accepts turn the ellipsis on; "yes" or "on" leave it off.
  m.withEllipsis = args > 1 && parseBool(tokens[2]);
  return m;
}

Result<Fields> parseFields(std::string_view raw) {
  Fields out;
  for (std::string_view entry : splitTopLevel(raw)) {
    entry = trim(entry);
    if (entry.empty()) continue;
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      out[std::string(entry)] = std::nullopt;
      continue;
    }
    auto m = parseModifier(entry.substr(colon + 1));
    if (!m.ok()) return m.error();
    // A path listed twice keeps the modifier of its last entry.
    out[std::string(entry.substr(0, colon))] = *m;
  }
  return out;
}

// True when path names key whole or as its first key.
bool namesKey(const std::string& path, const std::string& key) {
  // Example: "a.b" and "a" name key "a", but "ab" does not.
  return path.size() >= key.size() && path.compare(0, key.size(), key) == 0 &&
         (path.size() == key.size() || path[key.size()] == '.');
}

void pickValue(json::Value& v, const Fields& fields);

// fields is taken by value because the "*" expansion adds the unnamed keys to this local copy
// only.
void pickObject(json::Value& obj, Fields fields) {
  if (fields.empty()) return;
  // Only keys that no other path names take the star's modifier. With "*,a.b", every key is kept
  // whole except "a", which is picked down to "b".
  if (auto star = fields.find("*"); star != fields.end()) {
    auto mod = star->second;
    for (const auto& item : obj.items()) {
      bool named = false;
      for (const auto& f : fields) {
        if (namesKey(f.first, item.key())) {
          named = true;
          break;
        }
      }
      if (!named) fields[item.key()] = mod;
    }
  }
  // The keys are copied first because the loop below erases members of obj.
  std::vector<std::string> keys;
  for (const auto& item : obj.items()) keys.push_back(item.key());
  for (const std::string& k : keys) {
    auto whole = fields.find(k);
    if (whole != fields.end()) {
      json::Value& val = obj[k];
      // A modifier only touches strings; a non-string value named whole is kept as it is.
      if (whole->second && val.is_string()) {
        val = Excerpt(val.get_ref<const std::string&>(), whole->second->max, whole->second->withEllipsis);
      }
      continue;
    }
    Fields sub;
    for (const auto& [f, m] : fields) {
      // The "k." prefix is stripped for the nested level, e.g. "a.b.c" under key "a" becomes
      // "b.c"; a path equal to k was handled above, so f is longer than k here.
      if (namesKey(f, k)) sub[f.substr(k.size() + 1)] = m;
    }
    if (sub.empty()) {
      obj.erase(k);
      continue;
    }
    pickValue(obj[k], sub);
  }
}

void pickValue(json::Value& v, const Fields& fields) {
  if (v.is_object()) {
    pickObject(v, fields);
  } else if (v.is_array()) {
    // A list is picked only when its first element is an object; non-object elements after it are
    // left unchanged.
    if (v.empty() || !v.front().is_object()) return;
    for (auto& item : v) {
      if (item.is_object()) pickObject(item, fields);
    }
  }
}

}  // namespace

Result<std::string> PickFields(std::string_view jsonText, std::string_view fieldsExpr, PickMode mode) {
  auto fields = parseFields(fieldsExpr);
  if (!fields.ok()) return fields.error();
  auto parsed = json::Parse(jsonText);
  if (!parsed.ok()) return parsed.error();
  json::Value& root = *parsed;
  // In envelope mode only "items" is picked and the other members stay whole; a root that is not
  // an object is picked as a whole value instead.
  if (mode == PickMode::kListEnvelope && root.is_object()) {
    if (auto it = root.find("items"); it != root.end()) pickValue(*it, *fields);
  } else {
    pickValue(root, *fields);
  }
  return json::Write(root);
}

}  // namespace ormund::http

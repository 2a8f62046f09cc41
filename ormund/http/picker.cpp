#include "ormund/http/picker.h"

#include <gumbo.h>

#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ormund/util/json.h"

namespace ormund::http {

namespace {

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
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

bool parseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

Result<Modifier> parseModifier(std::string_view raw) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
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
    out[std::string(entry.substr(0, colon))] = *m;
  }
  return out;
}

// True when path names key whole or as its first key.
bool namesKey(const std::string& path, const std::string& key) {
  return path.size() >= key.size() && path.compare(0, key.size(), key) == 0 &&
         (path.size() == key.size() || path[key.size()] == '.');
}

void pickValue(json::Value& v, const Fields& fields);

void pickObject(json::Value& obj, Fields fields) {
  if (fields.empty()) return;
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
  std::vector<std::string> keys;
  for (const auto& item : obj.items()) keys.push_back(item.key());
  for (const std::string& k : keys) {
    auto whole = fields.find(k);
    if (whole != fields.end()) {
      json::Value& val = obj[k];
      if (whole->second && val.is_string()) {
        val = Excerpt(val.get_ref<const std::string&>(), whole->second->max, whole->second->withEllipsis);
      }
      continue;
    }
    Fields sub;
    for (const auto& [f, m] : fields) {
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
    if (v.empty() || !v.front().is_object()) return;
    for (auto& item : v) {
      if (item.is_object()) pickObject(item, fields);
    }
  }
}

// ---- excerpt

constexpr const char* kExcluded[] = {"head",   "style",    "script",   "iframe", "embed",  "applet",
                                     "object", "svg",      "img",      "picture", "dialog", "template",
                                     "button", "form",     "textarea", "input",  "select", "option"};
constexpr const char* kInline[] = {"a",    "abbr",  "acronym", "b",      "bdo",    "big",  "br",
                                   "button", "cite", "code",  "em",      "i",      "label", "q",
                                   "small", "span",  "strong", "strike", "sub",    "sup",  "time"};

template <size_t N>
bool inList(const char* const (&list)[N], std::string_view name) {
  for (const char* s : list) {
    if (name == s) return true;
  }
  return false;
}

std::string tagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? piece.data : "", piece.length);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name;
}

void collectText(const GumboNode* n, std::string& out, int depth) {
  if (depth > 2000) return;  // gumbo caps nesting too; this keeps the stack safe regardless
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: {
      const GumboVector& ch = n->v.document.children;
      for (unsigned i = 0; i < ch.length; ++i) collectText(static_cast<const GumboNode*>(ch.data[i]), out, depth + 1);
      break;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      std::string name = n->type == GUMBO_NODE_TEMPLATE ? "template" : tagName(n->v.element);
      if (inList(kExcluded, name)) return;
      const bool block = !inList(kInline, name);
      if (block && (out.empty() || out.back() != ' ')) out += ' ';
      const GumboVector& ch = n->v.element.children;
      for (unsigned i = 0; i < ch.length; ++i) collectText(static_cast<const GumboNode*>(ch.data[i]), out, depth + 1);
      if (block && (out.empty() || out.back() != ' ')) out += ' ';
      break;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += n->v.text.text;
      break;
    default:
      break;
  }
}

}  // namespace

std::string Excerpt(std::string_view html, size_t max, bool withEllipsis) {
  std::string raw;
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (doc) {
    collectText(doc->document, raw, 0);
    gumbo_destroy_output(&kGumboDefaultOptions, doc);
  }
  // Collapse white space runs and trim.
  std::string text;
  text.reserve(raw.size());
  bool pendingSpace = false;
  for (char c : raw) {
    if (isSpace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !text.empty()) text += ' ';
    pendingSpace = false;
    text += c;
  }
  if (text.size() > max) {
    size_t cut = max;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    if (withEllipsis) text += "...";
  }
  return text;
}

Result<std::string> PickFields(std::string_view jsonText, std::string_view fieldsExpr, PickMode mode) {
  auto fields = parseFields(fieldsExpr);
  if (!fields.ok()) return fields.error();
  auto parsed = json::Parse(jsonText);
  if (!parsed.ok()) return parsed.error();
  json::Value& root = *parsed;
  if (mode == PickMode::kListEnvelope && root.is_object()) {
    if (auto it = root.find("items"); it != root.end()) pickValue(*it, *fields);
  } else {
    pickValue(root, *fields);
  }
  return json::Write(root);
}

}  // namespace ormund::http

#include "ormund/http/excerpt.h"

#include <myhtml/api.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace ormund::http {

namespace {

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One parser per thread, made on first use: a myhtml_t is not meant to be shared by concurrent
// parses, and making one per call costs more than the parse of a small page.
class Parser {
 public:
  Parser() {
    handle_ = myhtml_create();
    if (handle_ && myhtml_init(handle_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) {
      myhtml_destroy(handle_);
      handle_ = nullptr;
    }
  }
  ~Parser() {
    if (handle_) myhtml_destroy(handle_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  myhtml_t* get() const { return handle_; }

 private:
  myhtml_t* handle_ = nullptr;
};

void addSpace(std::string& out) {
  if (out.empty() || out.back() != ' ') out += ' ';
}

// Walks the tree without recursion: documents may nest elements without bound.
void collectText(myhtml_tree_t* tree, myhtml_tree_node_t* root, std::string& out) {
  // (node, true) marks the end of a block element, where its closing space goes.
  std::vector<std::pair<myhtml_tree_node_t*, bool>> stack;
  auto pushChildren = [&stack](myhtml_tree_node_t* parent) {
    const size_t at = stack.size();
    for (myhtml_tree_node_t* c = myhtml_node_child(parent); c; c = myhtml_node_next(c)) stack.emplace_back(c, false);
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(at), stack.end());
  };
  pushChildren(root);
  while (!stack.empty()) {
    auto [node, closing] = stack.back();
    stack.pop_back();
    if (closing) {
      addSpace(out);
      continue;
    }
    const myhtml_tag_id_t id = myhtml_node_tag_id(node);
    if (id == MyHTML_TAG__TEXT) {
      size_t len = 0;
      const char* text = myhtml_node_text(node, &len);
      if (text) out.append(text, len);
      continue;
    }
    if (id == MyHTML_TAG__COMMENT || id == MyHTML_TAG__DOCTYPE || id == MyHTML_TAG__UNDEF) continue;
    size_t len = 0;
    const char* raw = myhtml_tag_name_by_id(tree, id, &len);
    const std::string_view name = raw ? std::string_view(raw, len) : std::string_view();
    if (inList(kExcluded, name)) continue;
    const bool block = !inList(kInline, name);
    if (block) {
      addSpace(out);
      stack.emplace_back(node, true);
    }
    pushChildren(node);
  }
}

}  // namespace

std::string HtmlText(std::string_view html) {
  thread_local Parser parser;
  std::string raw;
  if (!parser.get()) return raw;
  myhtml_tree_t* tree = myhtml_tree_create();
  if (tree && myhtml_tree_init(tree, parser.get()) == MyHTML_STATUS_OK &&
      myhtml_parse(tree, MyENCODING_UTF_8, html.data(), html.size()) == MyHTML_STATUS_OK) {
    if (myhtml_tree_node_t* doc = myhtml_tree_get_document(tree)) collectText(tree, doc, raw);
  }
  if (tree) myhtml_tree_destroy(tree);
  return raw;
}

std::string Excerpt(std::string_view html, size_t max, bool withEllipsis) {
  const std::string raw = HtmlText(html);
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

}  // namespace ormund::http

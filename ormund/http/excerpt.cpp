#include "ormund/http/excerpt.h"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "ormund/http/html_tree.h"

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

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The offset of the first "</form" in s (ASCII case-insensitive), or npos.
size_t findFormEndTag(std::string_view s) {
  static constexpr std::string_view kTag = "</form";
  for (size_t i = 0; i + kTag.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < kTag.size() && lowerASCII(s[i + k]) == kTag[k]) ++k;
    if (k == kTag.size()) return i;
  }
  return std::string_view::npos;
}

// The name of an element the parser does not know, from the tag as written ("<Foo-Bar x=1>" ->
// "foo-bar"). Elements the parser made itself (a reconstructed formatting element, ...) may carry
// no tag text or another one; gumbo's own helper asserts on those, so the name is read here.
std::string tagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  std::string_view tag(el.original_tag.data ? el.original_tag.data : "", el.original_tag.length);
  if (tag.empty() || tag.front() != '<') return "";
  tag.remove_prefix(tag.size() > 1 && tag[1] == '/' ? 2 : 1);
  std::string name;
  for (char c : tag) {
    if (isSpace(c) || c == '/' || c == '>') break;
    name += lowerASCII(c);
  }
  return name;
}

const GumboVector* childrenOf(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &n->v.element.children;
    default: return nullptr;
  }
}

// The parser keeps the text it has read in a buffer and inserts it at the next token that needs
// it; an end tag of a form does not flush that buffer before it closes the form, so the form's
// trailing text lands after the form, merged with the text that follows. Such a text node's source
// span runs across the "</form" end tag. Returns the source offsets of those end tags: a comment
// put there makes the parser insert the text first, which is where the HTML standard puts it.
std::vector<size_t> formEndTagsInsideText(const GumboNode* root, std::string_view html) {
  std::vector<size_t> at;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) {
      const GumboStringPiece& src = n->v.text.original_text;
      if (!src.data || src.data < html.data() || src.data + src.length > html.data() + html.size()) continue;
      // Text that itself reads "</form" (in a raw-text element) is left alone.
      if (findFormEndTag(n->v.text.text) != std::string_view::npos) continue;
      std::string_view span(src.data, src.length);
      // Never inside a comment the span skipped over.
      size_t from = 0;
      for (;;) {
        size_t tag = findFormEndTag(span.substr(from));
        if (tag == std::string_view::npos) break;
        tag += from;
        size_t open = span.rfind("<!--", tag);
        if (open == std::string_view::npos || span.find("-->", open + 4) < tag) {
          at.push_back(static_cast<size_t>(src.data - html.data()) + tag);
        }
        from = tag + 1;
      }
      continue;
    }
    if (const GumboVector* ch = childrenOf(n)) {
      for (unsigned i = 0; i < ch->length; ++i) stack.push_back(static_cast<const GumboNode*>(ch->data[i]));
    }
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

void addSpace(std::string& out) {
  if (out.empty() || out.back() != ' ') out += ' ';
}

// Walks the tree without recursion: documents may nest elements without bound.
void collectText(const GumboNode* root, std::string& out) {
  // (node, true) marks the end of a block element, where its closing space goes.
  std::vector<std::pair<const GumboNode*, bool>> stack;
  auto pushChildren = [&stack](const GumboNode* parent) {
    const GumboVector* ch = childrenOf(parent);
    for (unsigned i = ch->length; i > 0; --i) stack.emplace_back(static_cast<const GumboNode*>(ch->data[i - 1]), false);
  };
  pushChildren(root);
  while (!stack.empty()) {
    auto [n, closing] = stack.back();
    stack.pop_back();
    if (closing) {
      addSpace(out);
      continue;
    }
    switch (n->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const std::string name = n->type == GUMBO_NODE_TEMPLATE ? "template" : tagName(n->v.element);
        if (inList(kExcluded, name)) break;
        if (!inList(kInline, name)) {
          addSpace(out);
          stack.emplace_back(n, true);
        }
        pushChildren(n);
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
}

// html with an empty comment inserted at each offset of `at` (ascending). A comment token ends
// a run of text for the parser and adds no text of its own.
std::string withCommentsAt(std::string_view html, const std::vector<size_t>& at) {
  std::string out;
  out.reserve(html.size() + at.size() * 7);
  size_t copied = 0;
  for (size_t pos : at) {
    out.append(html.substr(copied, pos - copied)).append("<!---->");
    copied = pos;
  }
  out.append(html.substr(copied));
  return out;
}

// Character data in foreign content (MathML, SVG) at a place where the HTML parser is in its
// table mode trips one of the parser's assertions when characters follow it at once. A comment
// after the end of every such section lets the parser take the characters that follow as it
// should, and changes no text. Used only for documents whose first parse faulted: in raw text
// (a title, say) the comment would be text of its own. Returns the offsets just after each end.
std::vector<size_t> characterDataEnds(std::string_view html) {
  std::vector<size_t> ends;
  for (size_t open = html.find("<![CDATA["); open != std::string_view::npos;) {
    const size_t close = html.find("]]>", open + 9);
    if (close == std::string_view::npos) break;
    ends.push_back(close + 3);
    open = html.find("<![CDATA[", close + 3);
  }
  return ends;
}

// The text of the document's nodes, before white space is collapsed.
std::string htmlText(std::string_view html) {
  std::string raw;
  std::string mended;  // a tree points into it: declared before the tree
  std::optional<HtmlTree> doc(std::in_place, html);
  if (!doc->ok()) {
    mended = withCommentsAt(html, characterDataEnds(html));
    doc.emplace(mended);
    if (!doc->ok()) return raw;  // the parser cannot read it: no text
    html = mended;
  }
  std::vector<size_t> mend = formEndTagsInsideText(doc->output()->document, html);
  if (!mend.empty()) {
    std::string withForms = withCommentsAt(html, mend);
    doc.reset();
    mended = std::move(withForms);
    doc.emplace(mended);
    if (!doc->ok()) return raw;
  }
  collectText(doc->output()->document, raw);
  return raw;
}

}  // namespace

std::string Excerpt(std::string_view html, size_t max, bool withEllipsis) {
  const std::string raw = htmlText(html);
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

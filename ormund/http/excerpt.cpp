#include "ormund/http/excerpt.h"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_set>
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

// The length of the run of "</>" that starts s.
size_t emptyEndTagsPrefix(std::string_view s) {
  size_t n = 0;
  while (s.substr(n, 3) == "</>") n += 3;
  return n;
}

// The name of the tag whose source text is tag ("</Foo x>" -> "foo"), after any "</>" the parser
// kept in front of it (see emptyEndTagsBeforeTags); empty for text that is no tag.
std::string tagNameIn(std::string_view tag) {
  tag.remove_prefix(emptyEndTagsPrefix(tag));
  if (tag.empty() || tag.front() != '<') return "";
  tag.remove_prefix(tag.size() > 1 && tag[1] == '/' ? 2 : 1);
  std::string name;
  for (char c : tag) {
    if (isSpace(c) || c == '/' || c == '>') break;
    name += lowerASCII(c);
  }
  return name;
}

// The name of an element the parser does not know, from the tag as written ("<Foo-Bar x=1>" ->
// "foo-bar"). Elements the parser made itself (a reconstructed formatting element, ...) may carry
// no tag text or another one; gumbo's own helper asserts on those, so the name is read here.
std::string tagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  return tagNameIn(std::string_view(el.original_tag.data ? el.original_tag.data : "", el.original_tag.length));
}

const GumboVector* childrenOf(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &n->v.element.children;
    default: return nullptr;
  }
}

// Calls f on root and every node below it (without recursion: documents may nest without bound).
template <typename F>
void forEachNode(const GumboNode* root, F&& f) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    f(n);
    if (const GumboVector* ch = childrenOf(n)) {
      for (unsigned i = 0; i < ch->length; ++i) stack.push_back(static_cast<const GumboNode*>(ch->data[i]));
    }
  }
}

// The parser keeps the text it has read in a buffer and inserts it at the next token that needs
// it; an end tag of a form does not flush that buffer before it closes the form, so the form's
// trailing text lands after the form, merged with the text that follows. Such a text node's source
// span runs across the "</form" end tag. Returns the source offsets of those end tags: a comment
// put there makes the parser insert the text first, which is where the HTML standard puts it.
std::vector<size_t> formEndTagsInsideText(const GumboNode* root, std::string_view html) {
  std::vector<size_t> at;
  forEachNode(root, [&](const GumboNode* n) {
    if (n->type != GUMBO_NODE_TEXT && n->type != GUMBO_NODE_WHITESPACE) return;
    const GumboStringPiece& src = n->v.text.original_text;
    if (!src.data || src.data < html.data() || src.data + src.length > html.data() + html.size()) return;
    // Text that itself reads "</form" (in a raw-text element) is left alone.
    if (findFormEndTag(n->v.text.text) != std::string_view::npos) return;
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
  });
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

// One change to a document before it is parsed again: `erase` bytes at `at` replaced by `insert`.
struct Edit {
  size_t at;
  size_t erase;
  std::string insert;
};

// An empty comment: a token that ends a run of text for the parser and adds no text of its own.
constexpr std::string_view kEmptyComment = "<!---->";

std::vector<Edit> commentsAt(const std::vector<size_t>& at) {
  std::vector<Edit> edits;
  for (size_t pos : at) edits.push_back({pos, 0, std::string(kEmptyComment)});
  return edits;
}

// html with the edits applied (they may come in any order). An edit that overlaps one before it
// is left out: the mends are meant never to overlap.
std::string withEdits(std::string_view html, std::vector<Edit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(html.size() + edits.size() * kEmptyComment.size());
  size_t copied = 0;
  for (const Edit& e : edits) {
    if (e.at < copied) continue;
    out.append(html.substr(copied, e.at - copied)).append(e.insert);
    copied = e.at + e.erase;
  }
  out.append(html.substr(copied));
  return out;
}

// Where a node's source text lies in html: [begin, end), or nothing for text the parser made.
std::optional<std::pair<size_t, size_t>> sourceRange(const GumboStringPiece& src, std::string_view html) {
  if (!src.data || src.data < html.data() || src.data + src.length > html.data() + html.size()) return std::nullopt;
  const auto begin = static_cast<size_t>(src.data - html.data());
  return std::make_pair(begin, begin + src.length);
}

bool isHtml(const GumboNode* n, std::initializer_list<std::string_view> names) {
  if (n->type != GUMBO_NODE_ELEMENT || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  const std::string name = tagName(n->v.element);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "</>" in running text is an end tag without a name, which the standard drops. The parser drops
// it too but keeps it as the start of the next tag's source text ("</><svg>"), and in SVG and
// MathML it matches end tags to elements by that text: such an element is never closed, or such
// an end tag closes nothing, and the text that follows is swallowed by the drawing. Removing
// these "</>" changes no token. Only those right before a "<" are removed (so that nothing joins
// into a new tag), and only in running text: raw text (style, title, textarea, ...), comments,
// character data and the inside of tags keep theirs.
std::vector<Edit> emptyEndTagsBeforeTags(const GumboNode* root, std::string_view html) {
  std::vector<Edit> edits;
  if (html.find("</><") == std::string_view::npos) return edits;
  std::vector<std::pair<size_t, size_t>> kept;  // source ranges that are not running text
  forEachNode(root, [&](const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        if (!n->parent || !isHtml(n->parent, {"style", "script", "xmp", "iframe", "noembed", "noframes",
                                              "noscript", "textarea", "title", "plaintext"})) {
          break;
        }
        [[fallthrough]];
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_COMMENT:
        if (auto r = sourceRange(n->v.text.original_text, html)) kept.push_back(*r);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        // All that follows a plaintext start tag is text, also where it lands in a formatting
        // element the parser reopened inside it.
        if (isHtml(n, {"plaintext"})) {
          if (auto r = sourceRange(n->v.element.original_tag, html)) kept.emplace_back(r->first, html.size());
        }
        for (const GumboStringPiece* tag : {&n->v.element.original_tag, &n->v.element.original_end_tag}) {
          if (auto r = sourceRange(*tag, html)) {
            r->first += emptyEndTagsPrefix(html.substr(r->first, r->second - r->first));
            kept.push_back(*r);
          }
        }
        break;
      default:
        break;
    }
  });
  // Ranges sorted by start, each with the furthest end of those up to it: an offset is kept when
  // that end, for the last range that starts at or before it, lies beyond it.
  std::sort(kept.begin(), kept.end());
  for (size_t i = 1; i < kept.size(); ++i) kept[i].second = std::max(kept[i].second, kept[i - 1].second);
  for (size_t at = html.find("</><"); at != std::string_view::npos; at = html.find("</><", at + 3)) {
    auto after = std::upper_bound(kept.begin(), kept.end(), std::make_pair(at, std::string_view::npos));
    const bool inKept = after != kept.begin() && std::prev(after)->second > at;
    if (!inKept) edits.push_back({at, 3, ""});
  }
  return edits;
}

// The SVG and MathML elements where HTML content starts again: special elements, and bounds of
// every scope of the standard.
bool isForeignBoundary(const GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT) return false;
  const GumboElement& el = n->v.element;
  switch (el.tag_namespace) {
    case GUMBO_NAMESPACE_SVG:
      return el.tag == GUMBO_TAG_FOREIGNOBJECT || el.tag == GUMBO_TAG_DESC || el.tag == GUMBO_TAG_TITLE;
    case GUMBO_NAMESPACE_MATHML:
      return el.tag == GUMBO_TAG_MI || el.tag == GUMBO_TAG_MO || el.tag == GUMBO_TAG_MN || el.tag == GUMBO_TAG_MS ||
             el.tag == GUMBO_TAG_MTEXT || el.tag == GUMBO_TAG_ANNOTATION_XML;
    default:
      return false;
  }
}

// Elements that an end tag of another name never closes ("special" in the standard's terms).
bool isSpecial(const GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT) return true;  // the document, a template
  const GumboElement& el = n->v.element;
  if (el.tag_namespace != GUMBO_NAMESPACE_HTML) return isForeignBoundary(n);
  static constexpr const char* kSpecial[] = {
      "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
      "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl",
      "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2",
      "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen",
      "li", "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
      "object", "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select", "source",
      "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title",
      "tr", "track", "ul", "wbr", "xmp"};
  static const std::vector<bool> known = [] {  // by the parser's tag number
    std::vector<bool> v(GUMBO_TAG_LAST + 1, false);
    for (const char* name : kSpecial) v[gumbo_tag_enum(name)] = true;
    v[GUMBO_TAG_UNKNOWN] = false;  // names the parser does not know ("search")
    return v;
  }();
  if (el.tag != GUMBO_TAG_UNKNOWN) return known[el.tag];
  return inList(kSpecial, tagName(el));
}

// Whether n was put in front of a table that was open at the time (the standard's foster
// parenting): the parser marks only some of those, so a table that follows n in the tree but
// started before it in the source tells too.
bool fosterParented(const GumboNode* n, std::string_view html) {
  if (n->parse_flags & GUMBO_INSERTION_FOSTER_PARENTED) return true;
  const auto start = sourceRange(n->v.element.original_tag, html);
  if (!start || !n->parent) return false;
  const GumboVector* siblings = childrenOf(n->parent);
  for (unsigned i = n->index_within_parent + 1; siblings && i < siblings->length; ++i) {
    const auto* s = static_cast<const GumboNode*>(siblings->data[i]);
    if (s->type != GUMBO_NODE_ELEMENT || s->v.element.tag != GUMBO_TAG_TABLE) continue;
    const auto table = sourceRange(s->v.element.original_tag, html);
    if (table && table->first < start->first) return true;
  }
  return false;
}

// The parser closes an element whose name it does not know (a custom element, or one newer than
// the parser such as dialog) at an end tag of any other unknown name: it tells elements apart by
// its own tag numbers, the same for every unknown name. The standard compares names, walking
// down the open elements: an end tag that meets no element of its name before a special one is
// ignored; one that meets it further down closes everything up to it. Each end tag that closed an
// element of another name is replaced: by a comment where it should have been ignored, or by the
// end tags of the unknown elements it should close, nearest first, each by its own name. With
// that element left open, a later end tag may close it in turn: htmlText mends again.
// The open elements below an element are its ancestors in the tree, except below an element put
// in front of a table, where the table is (special).
// The work is bounded for documents made to be slow: at most kMaxMisapplied end tags a parse, and
// a walk down at most kMaxWalk open elements; past those the parser's reading stands.
constexpr size_t kMaxMisapplied = 256;
constexpr size_t kMaxWalk = 256;

std::vector<Edit> misappliedEndTags(const GumboNode* root, std::string_view html) {
  std::vector<Edit> edits;
  size_t misapplied = 0;
  forEachNode(root, [&](const GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT || misapplied >= kMaxMisapplied) return;
    const GumboElement& el = n->v.element;
    if (el.tag != GUMBO_TAG_UNKNOWN || el.tag_namespace != GUMBO_NAMESPACE_HTML) return;
    auto range = sourceRange(el.original_end_tag, html);
    if (!range) return;
    range->first += emptyEndTagsPrefix(html.substr(range->first, range->second - range->first));
    std::string_view tag = html.substr(range->first, range->second - range->first);
    if (tag.substr(0, 2) != "</") return;
    const std::string name = tagNameIn(tag);
    if (name.empty() || name == tagName(el) || gumbo_tagn_enum(name.data(), name.size()) != GUMBO_TAG_UNKNOWN) {
      return;
    }
    ++misapplied;
    std::string closes;  // end tags of the unknown elements on the way, each by its own name
    bool found = false;
    size_t walked = 0;
    for (const GumboNode* open = n; !isSpecial(open); open = open->parent) {
      if (++walked > kMaxWalk) return;
      const GumboElement& o = open->v.element;
      if (o.tag == GUMBO_TAG_UNKNOWN && o.tag_namespace == GUMBO_NAMESPACE_HTML) {
        const std::string openName = tagName(o);
        closes += "</" + openName + ">";
        if (openName == name) {
          found = true;
          break;
        }
      }
      if (fosterParented(open, html)) break;
    }
    edits.push_back({range->first, range->second - range->first, found ? closes : std::string(kEmptyComment)});
  });
  return edits;
}

// In running HTML content, an end tag walks down the open elements for its element and gives up,
// ignored, at an SVG or MathML element where HTML content starts again: the special ones and the
// bounds of every element scope ("<option><svg><title></option>w": w stays in the title). The
// parser misses the SVG title among the special elements, and all of these among the scope
// bounds of object, applet and marquee, so it closes the element across them. Such an end tag
// (every element it closed carries it as its end tag) is replaced by a comment: ignored, as the
// standard has it. Left alone are the end tags whose scope has no such bound or that are not
// ignored out of scope: the table parts and select (table and select scopes), template, p (which
// then opens an empty p), and the document's own html, head and body.
std::vector<Edit> endTagsAcrossForeignContent(const GumboNode* root, std::string_view html) {
  std::vector<Edit> edits;
  std::unordered_set<const char*> closedBoundaries;  // the source text of end tags that closed one
  forEachNode(root, [&](const GumboNode* n) {
    if (isForeignBoundary(n) && n->v.element.original_end_tag.data) {
      closedBoundaries.insert(n->v.element.original_end_tag.data);
    }
  });
  if (closedBoundaries.empty()) return edits;
  forEachNode(root, [&](const GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return;
    switch (n->v.element.tag) {
      case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COLGROUP: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_P:
      case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_BODY:
        return;
      default:
        break;
    }
    const GumboStringPiece& end = n->v.element.original_end_tag;
    if (!closedBoundaries.count(end.data)) return;
    auto range = sourceRange(end, html);
    if (!range) return;
    range->first += emptyEndTagsPrefix(html.substr(range->first, range->second - range->first));
    if (tagNameIn(html.substr(range->first, range->second - range->first)) != tagName(n->v.element)) {
      return;  // not closed by an end tag of its own name
    }
    edits.push_back({range->first, range->second - range->first, std::string(kEmptyComment)});
  });
  return edits;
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

constexpr int kMendRounds = 4;

// The text of the document's nodes, before white space is collapsed.
std::string htmlText(std::string_view html) {
  std::string raw;
  std::string mended;  // a tree points into it: declared before the tree
  std::optional<HtmlTree> doc(std::in_place, html);
  if (!doc->ok()) {
    mended = withEdits(html, commentsAt(characterDataEnds(html)));
    doc.emplace(mended);
    if (!doc->ok()) return raw;  // the parser cannot read it: no text
    html = mended;
  }
  // Each round mends what the last parse got wrong; a mended end tag can expose the next one
  // (see misappliedEndTags). The rounds are bounded: each costs a parse.
  for (int round = 0; round < kMendRounds; ++round) {
    const GumboNode* root = doc->output()->document;
    std::vector<Edit> edits = commentsAt(formEndTagsInsideText(root, html));
    for (auto&& more : {emptyEndTagsBeforeTags(root, html), misappliedEndTags(root, html),
                         endTagsAcrossForeignContent(root, html)}) {
      edits.insert(edits.end(), more.begin(), more.end());
    }
    if (edits.empty()) break;
    std::string next = withEdits(html, std::move(edits));
    doc.reset();
    mended = std::move(next);
    html = mended;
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

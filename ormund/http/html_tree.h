// HtmlTree: an HTML document parsed into the HTML parser's tree, with the parser's own internal
// faults contained. The parser library checks its state with assertions that some inputs trip
// (for example character data in MathML or SVG inside a table); a tripped assertion would abort
// the whole server over one fetched page or one stored field. Here a parse that trips one is
// abandoned instead: its memory is freed and the caller is told, so it can mend the input and
// try again, or do without the tree.
// Thread-safe: each parse has its own state; a fault is caught on the thread that parses.
#pragma once

#include <string_view>

struct GumboInternalOutput;

namespace ormund::http {

class HtmlTree {
 public:
  // Parses html (which must outlive the tree: its nodes point into it). ok() is false when the
  // parser gave up or faulted.
  explicit HtmlTree(std::string_view html);
  ~HtmlTree();
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;

  bool ok() const { return out_ != nullptr; }
  const GumboInternalOutput* output() const { return out_; }

  struct Block;  // one allocation of the parser; private to html_tree.cpp

 private:
  Block* blocks_ = nullptr;  // every block the parser holds, so that a fault can free them all
  GumboInternalOutput* out_ = nullptr;
};

}  // namespace ormund::http

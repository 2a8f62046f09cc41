// The excerpt modifier of field picking: the plain text of an HTML document or fragment, read the
// way the HTML standard's parsing algorithm builds its tree (a form's text stays inside the form,
// stray table text is moved before the table, misnested formatting is repaired, ...).
// Thread-safe: each thread keeps its own parser; no state is shared between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ormund::http {

// The text of all nodes outside head, style, script, ... elements, a space around every block
// element, white space collapsed, trimmed, cut to max bytes (never inside a UTF-8 character) and
// trimmed again, then "..." when withEllipsis and the text was cut. The input is UTF-8 text.
std::string Excerpt(std::string_view html, size_t max, bool withEllipsis);

}  // namespace ormund::http

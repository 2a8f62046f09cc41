// Unicode character properties from generated tables (Unicode 15.0.0): which code points are
// printable and their simple lower-case mapping. Text-level helpers build on these (quote.h,
// url::ToLowerUnicode).
// Thread-safe: pure functions over constant tables.
#pragma once

namespace ormund::unicode {

// Printable: a letter, mark, number, punctuation or symbol (general categories L, M, N, P, S), or
// the ASCII space. Other spaces, controls, format characters, private use, surrogates, unassigned
// code points and noncharacters are not.
bool IsPrint(char32_t r);

// The simple lower-case mapping of r (r itself when it has none).
char32_t ToLower(char32_t r);

}  // namespace ormund::unicode

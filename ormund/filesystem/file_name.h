// Stored file names: the name under which an attached file is kept, derived from the name it was
// given and (for the extension fallback) its first bytes. Also the snake case and content-type
// helpers that rule uses. Thread-safe: pure functions (the random suffix uses a secure source).
#pragma once

#include <string>
#include <string_view>

namespace ormund::filesystem {

// base "_" 10 random [a-z0-9] extension, for example "page.html" -> "page_k3x9q0m2ab.html".
//  - extension: from the last "." (or from the "." before it when there is one, so "a.tar.gz"
//    gives ".tar.gz"), keeping only [A-Za-z0-9_.*\-+=#]; when nothing is left, the extension of the
//    content type detected from bytes; longer than 20: "." and its last 20 characters;
//  - base: the name without its extension in snake case; shorter than 3 bytes: 10 random
//    characters appended; longer than 100 bytes: cut to 100.
std::string StoredFileName(std::string_view givenName, std::string_view bytes);

// The extension part of StoredFileName before the content-type fallback and the length cut.
std::string RawExtension(std::string_view givenName);

// Words split at every run of characters other than ASCII letters and digits; "_" put before an
// upper-case letter that follows a character that is not upper case; joined by "_"; lower case.
// "HelloWorld page" -> "hello_world_page".
std::string SnakeCase(std::string_view s);

// A content type sniffed from the first bytes ("text/html; charset=utf-8", "image/png", ...);
// "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view bytes);

// The usual extension of a content type (".html", ".png", ...), "" when none is known.
std::string ExtensionForContentType(std::string_view contentType);

}  // namespace ormund::filesystem

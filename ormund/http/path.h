// URL path helpers of the router and the file replies: lexical cleaning, the router's redirect
// target for an unclean request path, percent-decoding and -encoding, and the safe redirect path
// that never points to another host.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund::http {

// Lexical cleaning of a slash-separated path: repeated "/" collapsed, "." elements removed, ".."
// resolved against the element before it ("/.." stays "/"), trailing "/" removed, "" becomes ".".
// "\" is not a separator and escapes are not decoded.
std::string CleanPath(std::string_view p);

// For a raw (still escaped) request path: the path the router redirects to when it is not clean
// (cleaned, a trailing "/" kept, bytes that a path may not carry percent-encoded), or nullopt when
// it is already clean.
std::optional<std::string> RedirectTargetForUncleanPath(std::string_view rawPath);

// Decodes %XX escapes; a "%" not followed by two hex digits is an error. "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);
// Whether PathUnescape(s) succeeds, found without decoding.
bool ValidEscapes(std::string_view s);
// As PathUnescape, and "+" becomes a space (query strings).
Result<std::string> QueryUnescape(std::string_view s);
// Percent-encodes the bytes that may not appear in a URL path ("%" included).
std::string EscapePath(std::string_view s);
// The bytes a URL path carries as written: unreserved, sub-delims, ":", "@" and "/".
bool IsPathByte(unsigned char c);

// When the path is longer than one character and its first two characters are each "/" or "\",
// every leading "/" and "\" is replaced by a single "/"; any other path is returned unchanged.
std::string SafeRedirectPath(std::string_view path);

}  // namespace ormund::http

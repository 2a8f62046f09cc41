// URL parsing: splits a URL reference into scheme, user part, host (with port), path, query and
// fragment, with percent-escapes checked and decoded where they are decoded (user part, host, path,
// fragment; the query is kept raw). Almost any text parses (a text without scheme is a path); the
// failures are the ones a link address can hit: control characters, a missing scheme before ":",
// a colon in the first segment of a relative path, bad escapes, characters no host may hold,
// a missing "]", a port that is not all digits, and a malformed user part. Error texts read
//   parse "<url>": <reason>
// with the URL quoted (the fragment left out unless the fault lies in it).
// Also here: the request form of a parsed URL (escaped path and query) and Unicode lower-casing.
// Thread-safe: pure functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund::url {

struct Userinfo {
  std::string Username;  // decoded
  std::string Password;  // decoded
  bool PasswordSet = false;

  // "user" or "user:password", escaped as in a URL.
  std::string String() const;
};

struct URL {
  std::string Scheme;             // lower-cased; "" for a relative reference
  std::string Opaque;             // the rest after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> User;   // present when the authority holds an "@"
  std::string Host;               // host or host:port, escapes decoded, letter case kept
  std::string Path;               // decoded
  std::string RawPath;            // the path as written, when its decoding is ambiguous; else ""
  bool ForceQuery = false;        // the URL ends in a "?" with nothing after it
  std::string RawQuery;           // without "?", never decoded
  std::string Fragment;           // decoded, without "#"
  std::string RawFragment;        // as written, when its decoding is ambiguous; else ""
  bool HasAuthority = false;      // the URL had "//" and an authority part (possibly empty)

  // Host without the port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The digits after the host's ":", or "".
  std::string Port() const;
  // The path escaped as it goes on the wire (the path as written when that is a valid form of it).
  std::string EscapedPath() const;
  // The whole URL in text form (escaped), fragment included.
  std::string String() const;
};

// Parses rawURL. Errors: see the header comment.
Result<URL> Parse(std::string_view rawURL);

// The text with every code point mapped to its simple Unicode lower case (ASCII "A"-"Z" become
// "a"-"z"); bytes that are not valid UTF-8 become U+FFFD.
std::string ToLowerUnicode(std::string_view s);

}  // namespace ormund::url

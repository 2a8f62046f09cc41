#include "ormund/http/path.h"

#include <vector>

#include "ormund/util/percent.h"

namespace ormund::http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  // out is built in place; dotdot marks where ".." can no longer backtrack.
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                          // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':     // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the "%" at s[i] starts a valid escape: two hex digits follow.
bool escapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (!escapeAt(s, i)) {
        std::string bad(s.substr(i, 3));
        return Errorf("invalid URL escape %q", bad);
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether CleanPath leaves a rooted path as it is (apart from a trailing slash, which the redirect
// keeps): no empty segment but a trailing one, and no "." or ".." segment.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view seg = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;  // "//"
    start = slash + 1;
  }
}

}  // namespace

bool ValidEscapes(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (!escapeAt(s, i)) return false;
  }
  return true;
}

std::optional<std::string> RedirectTargetForUncleanPath(std::string_view rawPath) {
  if (alreadyClean(rawPath)) return std::nullopt;  // the usual case, without copying the path
  std::string p(rawPath);
  if (p.empty()) p = "/";
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string np = CleanPath(p);
  if (p.back() == '/' && np != "/") np += '/';
  if (np == rawPath) return std::nullopt;
  // Keep existing escapes as they are; encode what may not appear in a path.
  return PercentEncode(np, [](unsigned char c) { return IsPathByte(c) || c == '%'; });
}

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string EscapePath(std::string_view s) { return PercentEncode(s, IsPathByte); }

std::string SafeRedirectPath(std::string_view path) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() > 1 && isSep(path[0]) && isSep(path[1])) {
    size_t i = 0;
    while (i < path.size() && isSep(path[i])) ++i;
    return "/" + std::string(path.substr(i));
  }
  return std::string(path);
}

}  // namespace ormund::http

// URL parsing (see url.h). The rules follow RFC 3986 loosely, the way link addresses are met in
// practice: the parser accepts almost anything and refuses only what cannot be a URL.
#include "ormund/util/url.h"

#include <algorithm>

#include "ormund/util/error.h"
#include "ormund/util/percent.h"
#include "ormund/util/quote.h"
#include "ormund/util/unicode.h"
#include "ormund/util/utf8.h"

namespace ormund::url {
namespace {

// Error texts use the Unicode style, so invalid UTF-8 and unprintable code points in a URL show as
// escapes.
std::string quote(std::string_view s) { return Quote(s, QuoteStyle::kUnicode); }

// ---- escaping ------------------------------------------------------------------------------

enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Assumes c already passed isHex; any other byte falls through to the upper-case branch.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether byte c must be percent-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Hosts hold sub-delims, ":" before a port, brackets of an IPv6 literal, and "<", ">", '"'
    // (they cannot be escaped in a host, so they are let through as written).
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  // For reserved characters the answer depends on the mode: '/' stays in a Path but is escaped in
  // a PathSegment and a QueryComponent. Host and Zone reach this only for '/', '?' and '@', which
  // take the default and end up escaped.
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
  }
  // A Fragment also keeps these four characters. Every other byte, including all bytes from 0x80
  // up, is escaped in every mode.
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

std::string escapeError(std::string_view bad) { return "invalid URL escape " + quote(bad); }

// Decodes percent-escapes of one part. Fails on a malformed escape, on an escaped ASCII byte in a
// host (other than %25), and on a byte that no host may hold.
Result<std::string> unescape(std::string_view s, Mode mode) {
  // Works in two passes. The first validates every escape and counts them, and the second decodes.
  // When nothing needs decoding, the text is returned unchanged.
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      ++n;
      // For "%4" at the end, i + 2 equals the size, so the error quotes the short rest "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error::New(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // A first hex digit below 8 means an ASCII byte, which a host may not spell as an escape
      // except %25. So %41 fails while %C3 passes.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        return Error::New(escapeError(esc));
      }
      // Inside a zone, an escape must decode to a space, '%', or a byte a host may hold as
      // written: %20 and %41 pass, %2F fails.
      if (mode == Mode::Zone) {
        unsigned char v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
        if (esc != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
          return Error::New(escapeError(esc));
        }
      }
      i += 3;
    } else {
      // Unescaped ASCII that a host cannot hold fails, while bytes from 0x80 up pass, so UTF-8
      // host names get through.
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
        return Error::New("invalid character " + quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  // In a query component '+' decodes to a space, so a text with a '+' but no escapes still takes
  // the decoding pass.
  if (n == 0 && (mode != Mode::QueryComponent || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // This needs no bounds check, because the first pass proved that every '%' has two hex
      // digits after it.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  return PercentEncode(s, [mode](unsigned char c) { return !shouldEscape(c, mode); },
                       mode == Mode::QueryComponent);
}

// Whether s is a valid escaped form for the mode (sub-delims and brackets allowed as written).
bool validEncoded(std::string_view s, Mode mode) {
  // Sub-delims, '@', brackets and '%' are accepted as written in any mode. Every other byte must
  // be one the mode leaves unescaped, so a raw space or a byte from 0x80 up gives false.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// ---- parsing -------------------------------------------------------------------------------

bool hasCTLByte(std::string_view s) {
  // Bytes below 0x20 and DEL count as control bytes; bytes from 0x80 up do not.
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = ch;
    return c < 0x20 || c == 0x7f;
  });
}

// ":" followed by digits only, or empty.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // ":" alone passes as an empty port.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters a user part may hold as written.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits "scheme:rest". A text whose first character cannot start a scheme, or which meets a
// character that no scheme holds before any ":", has no scheme.
Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // A letter may start a scheme, while digits, '+', '-' and '.' may only follow one. A leading ':'
  // is the only failure. Otherwise scheme stays empty and rest is the whole text whenever no
  // scheme is found: "1a:b" and "a/b:c" have none.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Error();
    }
    break;
  }
  rest = raw;
  return Error();
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // rfind takes the last ']' so the port check sees only what follows it: "[::1]:80" gives
    // ":80".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return Error::New("invalid port " + quote(colonPort) + " after host");
    }
    // A zone identifier is introduced by "%25" and may use escapes more freely than the host.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(i), Mode::Host);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Error::New("invalid port " + quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::Host);
}

Error parseAuthority(std::string_view authority, URL& u) {
  // rfind lets '@' appear inside the user part, which validUserinfo accepts. The host is parsed
  // first, so a bad host is reported before a bad user part.
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::New("invalid user part in URL");
  Userinfo ui;
  // Splits at the first ':' so a password may hold more colons. "u:" gives an empty password with
  // PasswordSet true.
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return name.error();
  ui.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    ui.Password = std::move(*pass);
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  return Error();
}

Error setPath(std::string_view p, URL& u) {
  auto path = unescape(p, Mode::Path);
  if (!path) return path.error();
  u.Path = std::move(*path);
  // RawPath is kept only when re-escaping the decoded path does not give back the text as written.
  // For example, "/a%2Fb" decodes to "/a/b", whose escaping is "/a/b", so "/a%2Fb" is kept.
  u.RawPath = escape(u.Path, Mode::Path) == p ? "" : std::string(p);
  return Error();
}

// Parses a URL without its fragment.
Result<URL> parse(std::string_view raw) {
  // Checked on the whole text before any split, so a control byte anywhere fails with this
  // message.
  if (hasCTLByte(raw)) return Error::New("invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest;
  if (auto err = getScheme(raw, u.Scheme, rest)) return err;
  for (char& c : u.Scheme) c = (c >= 'A' && c <= 'Z') ? c + 32 : c;

  // A single trailing '?' sets ForceQuery with an empty RawQuery. Otherwise everything after the
  // first '?' is the raw query, further '?' included.
  if (!rest.empty() && rest.back() == '?' &&
      std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);  // rootless: "mailto:x@y"
      return u;
    }
    // "cache_object:foo/bar" must not read as a path with a colon in its first segment.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  bool authorityFollows = rest.substr(0, 2) == "//" &&
                          (!u.Scheme.empty() || rest.substr(0, 3) != "///");
  if (authorityFollows) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.HasAuthority = true;
    if (auto err = parseAuthority(authority, u)) return err;
  }
  // Runs for every URL that reaches this point, so an authority with no '/' after it leaves an
  // empty path.
  if (auto err = setPath(rest, u)) return err;
  return u;
}

Error parseError(std::string_view url, const Error& reason) {
  return Error::WithInner("parse " + quote(url) + ": " + reason.Text(), reason);
}

}  // namespace

// The fragment is split off at the first '#' before parsing. Errors in the rest therefore quote
// the URL without it, while errors in the fragment quote the full text.
Result<URL> Parse(std::string_view rawURL) {
  size_t hash = rawURL.find('#');
  std::string_view u = rawURL.substr(0, hash);
  auto parsed = parse(u);
  if (!parsed) return parseError(u, parsed.error());
  if (hash == std::string_view::npos) return parsed;
  std::string_view frag = rawURL.substr(hash + 1);
  // Control characters are refused in the fragment as anywhere else.
  if (hasCTLByte(frag)) return parseError(rawURL, Error::New("invalid control character in URL"));
  // A lone trailing '#' leaves Fragment empty, so String writes no '#' for it.
  if (frag.empty()) return parsed;
  auto decoded = unescape(frag, Mode::Fragment);
  if (!decoded) return parseError(rawURL, decoded.error());
  parsed->Fragment = std::move(*decoded);
  parsed->RawFragment = escape(parsed->Fragment, Mode::Fragment) == frag ? "" : std::string(frag);
  return parsed;
}

std::string Userinfo::String() const {
  std::string s = escape(Username, Mode::UserPassword);
  if (PasswordSet) s += ":" + escape(Password, Mode::UserPassword);
  return s;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  // The port is stripped only when the text after the last ':' is all digits, so "[::1]" keeps its
  // colons and "[::1]:80" gives "::1".
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  // A host ending in ":" yields an empty port.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string URL::EscapedPath() const {
  // RawPath wins only when it is a valid escaped form and still decodes to Path. A Path changed
  // after parsing is therefore escaped afresh.
  if (!RawPath.empty() && validEncoded(RawPath, Mode::Path)) {
    auto p = unescape(RawPath, Mode::Path);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, Mode::Path);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (HasAuthority || !Host.empty() || User) {
      out += "//";
      if (User) out += User->String() + "@";
      out += escape(Host, Mode::Host);
    }
    std::string path = EscapedPath();
    // Adds the '/' that separates a host from a path that does not begin with one.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds ":" would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      // For example, a path "a:b" with no scheme or host is written "./a:b".
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) {
    out += "#";
    if (!RawFragment.empty() && validEncoded(RawFragment, Mode::Fragment)) {
      auto f = unescape(RawFragment, Mode::Fragment);
      out += (f && *f == Fragment) ? RawFragment : escape(Fragment, Mode::Fragment);
    } else {
      out += escape(Fragment, Mode::Fragment);
    }
  }
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = utf8::Decode(s, i, r);
    // When Decode finds no valid sequence, one byte is consumed as U+FFFD and decoding resumes
    // after it.
    if (n == 0) r = utf8::kReplacement, n = 1;
    utf8::Append(out, unicode::ToLower(r));
    i += n;
  }
  return out;
}


}  // namespace ormund::url

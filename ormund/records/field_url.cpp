/*
 * Implements the url field type and the IsURL rule it validates with. IsURL works in layers. First
 * come length and leading-dot checks. Next, parseReference refuses what a strict parser would and
 * extracts host and path. Then host and path plausibility checks run, and last the kURLShape
 * expression is matched against the text as given. UrlField::Validate runs IsURL and then, only
 * when a domain list is non-empty, checks the URL's host against the except and only lists.
 */
#include <nlohmann/json.hpp>

#include <re2/re2.h>

#include <algorithm>

#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"

namespace ormund::records {

using detail::Json;

namespace {

// The shape of step 4: optional scheme, optional user information, host (IPv4, bracketed IPv6 or
// dotted name of letters, digits, hyphens and underscores, with an optional final dot), optional
// port, optional rest without white space.
const std::string kURLShape =
    R"(^((http|https|ftp|ws|wss|tcp|udp)://)?)"
    R"(([^\s@/]+@)?)"
    R"(((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})|(\[[0-9A-Fa-f:.]+\])|(([\p{L}\p{N}_-]+\.)*[\p{L}\p{N}_-]+\.?)))"
    R"((:\d{1,5})?)"
    R"(([/?#]\S*)?$)";

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A light URL-reference parse: what a strict parser refuses (control characters, bad escapes,
// a bad scheme, a port that is not a number). Gives the host ("" when none) and the path.
bool parseReference(std::string_view s, std::string& host, std::string& path) {
  // Control characters below 0x20 and DEL refuse the text anywhere, even in the fragment.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  for (size_t i = 0; i < s.size(); i++) {
    // A '%' needs two hex digits after it; "a%2" fails because i + 2 reaches the end.
    if (s[i] == '%' && (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2]))) {
      // An invalid escape is refused outside the fragment.
      size_t hash = s.find('#');
      // An invalid escape after the first '#' is allowed, since it lies in the fragment.
      if (hash == std::string_view::npos || i < hash) return false;
    }
  }
  std::string_view rest = s;
  size_t hash = rest.find('#');
  // The fragment is dropped before the scheme and authority are looked for.
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t colon = rest.find(':');
  size_t slash = rest.find_first_of("/?");
  // A colon ends a scheme only when it comes before any '/' or '?'; in "a/b:c" it belongs to the
  // path.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    // A scheme must start with a letter and hold only letters, digits, '+', '-' and '.'; ":x"
    // fails on its empty scheme.
    if (scheme.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme[0])) return false;
    for (char c : scheme) {
      if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    }
    rest = rest.substr(colon + 1);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  host.clear();
  // Only a "//" at this point introduces an authority; without it the host stays empty and
  // everything left is path.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information ends at the last '@', so an '@' inside it does not split off a wrong host.
    size_t at = authority.rfind('@');
    std::string_view hp = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view port;
    // A bracketed host keeps its inner colons; whatever follows ']' must be empty or start with
    // ':'.
    if (!hp.empty() && hp.front() == '[') {
      size_t close = hp.find(']');
      if (close == std::string_view::npos) return false;
      port = hp.substr(close + 1);
      hp = hp.substr(0, close + 1);
      if (!port.empty() && port.front() != ':') return false;
    } else {
      // Otherwise the last colon starts the port: "h:8080" gives host "h" and port ":8080".
      size_t c = hp.rfind(':');
      if (c != std::string_view::npos) {
        port = hp.substr(c);
        hp = hp.substr(0, c);
      }
    }
    // Port characters after ':' must all be digits; an empty port, as in "h:", passes.
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return false;
      }
    }
    for (char c : hp) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`') {
        return false;
      }
    }
    host = std::string(hp);
  }
  path = std::string(rest);
  return true;
}

}  // namespace

bool IsURL(std::string_view text) {
  if (text.size() < 4 || detail::codePoints(text) >= 2083 || text.front() == '.') return false;
  std::string forParse;
  if (text.find(':') != std::string_view::npos && text.find("://") == std::string_view::npos) {
    forParse = "http://" + std::string(text);
  } else {
    forParse = std::string(text);
  }
  std::string host, path;
  if (!parseReference(forParse, host, path)) return false;
  // With a host, the host must not start with a dot. Without one, a non-empty path must hold a
  // dot, so "abcd" fails while "ab.cd" goes on.
  if (!host.empty()) {
    if (host.front() == '.') return false;
  } else if (!path.empty() && path.find('.') == std::string::npos) {
    return false;
  }
  // The shape is compiled once; if it fails to compile, every text is refused. Its ^ and $ anchors
  // make PartialMatch cover the whole unprefixed text.
  static const auto shape = detail::compiledPattern(kURLShape);
  return shape && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *shape);
}

FieldValue UrlField::Prepare(const Json& v) const {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  if (v.is_number()) return detail::numberText(v.get<double>());
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  // Arrays and objects are kept as their JSON dump.
  return v.dump();
}

std::optional<FieldError> UrlField::Validate(const ValidationContext&, const FieldValue& v) const {
  const std::string value = ValueText(v);
  if (value.empty()) {
    if (required) return MakeFieldError("validation_required", "cannot be blank");
    return std::nullopt;
  }
  if (!IsURL(value)) return MakeFieldError("validation_invalid_url", "Must be a valid url");
  // Domain lists that are absent or empty set no limit.
  if ((onlyDomains && !onlyDomains->empty()) || (exceptDomains && !exceptDomains->empty())) {
    std::string forParse = value;
    // A text without "://" is prefixed so that hostOfURL reads its first part as the host.
    if (value.find("://") == std::string::npos) forParse = "http://" + value;
    return detail::checkDomains(exceptDomains, onlyDomains, detail::hostOfURL(forParse),
                        "validation_url_domain_not_allowed", "Url domain is not allowed");
  }
  return std::nullopt;
}

Error UrlField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readOptStrings(def, "exceptDomains", exceptDomains)) return e;
  if (Error e = detail::readOptStrings(def, "onlyDomains", onlyDomains)) return e;
  return Error();
}

void UrlField::WriteOptions(Json& def) const {
  def["exceptDomains"] = detail::optStringsJson(exceptDomains);
  def["onlyDomains"] = detail::optStringsJson(onlyDomains);
}

}  // namespace ormund::records

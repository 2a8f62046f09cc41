/*
 * Parses whole-number and boolean query parameters, returning the default when a parameter is
 * absent or empty.
 */
#include "ormund/apis/detail/params.h"

#include <charconv>

#include "ormund/http/request_event.h"

namespace ormund::apis::detail {

Result<int64_t> IntParam(const http::RequestEvent& ev, std::string_view name, int64_t def) {
  std::string v = ev.QueryValue(name);
  if (v.empty()) return def;
  std::string_view s = v;
  // from_chars rejects a '+' sign, so one is dropped first; a lone "+" leaves s empty and fails
  // below.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing text ("12abc") and values out of int64 range both fail.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Errorf("invalid %s value %q", name, v);
  }
  return out;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count; "yes" or "tRUE" is an error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Errorf("invalid boolean %q", s);
}

Result<bool> BoolParam(const http::RequestEvent& ev, std::string_view name, bool def) {
  std::string v = ev.QueryValue(name);
  if (v.empty()) return def;
  auto b = ParseBool(v);
  if (!b.ok()) return Errorf("invalid %s value: %w", name, b.error());
  return *b;
}

}  // namespace ormund::apis::detail

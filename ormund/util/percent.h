// Percent-encoding: the one encoder of the host. keep(c) says which bytes stay as they are; every
// other byte becomes "%" and two upper-case hexadecimal digits. With spaceAsPlus a space becomes
// "+" (the form encoding of a query component). Decoding stays with the callers, whose rules for
// bad escapes differ (url.h, http/path.h).
// Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace ormund {

template <class Keep>
std::string PercentEncode(std::string_view s, Keep keep, bool spaceAsPlus = false) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

}  // namespace ormund

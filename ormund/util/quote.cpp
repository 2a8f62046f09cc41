#include "ormund/util/quote.h"

#include "ormund/util/unicode.h"
#include "ormund/util/utf8.h"

namespace ormund {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, const char* prefix, char32_t v, int digits) {
  out += prefix;
  // Emits nibbles from the most significant down, so v 0x1b with two digits gives "1b".
  for (int sh = 4 * (digits - 1); sh >= 0; sh -= 4) out += kHex[(v >> sh) & 15];
}

// The escape of an ASCII byte that needs one, or false.
bool appendASCIIEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\v': out += "\\v"; return true;
    default:
      // Controls without a named escape, and DEL, become two hex digits, for example 0x1b becomes
      // \x1b.
      if (c < 0x20 || c == 0x7f) {
        appendHex(out, "\\x", c, 2);
        return true;
      }
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s, QuoteStyle style) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 || style == QuoteStyle::kBytes) {
      if (!appendASCIIEscape(out, c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = utf8::Decode(s, i, r);
    // Only the byte that fails to start a valid sequence is escaped; decoding resumes at the next
    // byte.
    if (n == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (unicode::IsPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      appendHex(out, "\\u", r, 4);
    } else {
      appendHex(out, "\\U", r, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace ormund

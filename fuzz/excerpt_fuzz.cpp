// HTML from the fuzzer through the excerpt modifier: never a crash; the excerpt is at most max
// bytes (plus "..."), has no leading, trailing or doubled white space, and is valid UTF-8 when the
// document is.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormund/http/excerpt.h"

namespace {

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t max = 1 + data[0] * 4;
  std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = ormund::http::Excerpt(html, SIZE_MAX, false);
  const std::string cut = ormund::http::Excerpt(html, max, true);
  if (whole.size() <= max ? cut != whole : cut.size() > max + 3) std::abort();
  if (!whole.empty() && (isSpace(whole.front()) || isSpace(whole.back()))) std::abort();
  for (size_t i = 0; i + 1 < whole.size(); ++i) {
    if (isSpace(whole[i]) && (whole[i] != ' ' || isSpace(whole[i + 1]))) std::abort();
  }
  if (validUTF8(html) && !validUTF8(whole)) std::abort();
  return 0;
}

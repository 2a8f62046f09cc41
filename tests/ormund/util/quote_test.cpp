#include "ormund/util/quote.h"

#include <gtest/gtest.h>

#include "ormund/util/error.h"

namespace ormund {
namespace {

// The two styles agree on ASCII and differ on everything from 0x80 up.
TEST(Quote, BytesAndUnicodeStyles) {
  struct Case {
    const char* name;
    std::string in;
    const char* bytes;
    const char* unicode;
  } cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")", R"("\x00\x1b\x7f")"},
      {"printable non-ASCII", "caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"invalid UTF-8", "a\xff", "\"a\xff\"", R"("a\xff")"},
      {"truncated sequence", "\xe2\x82", "\"\xe2\x82\"", R"("\xe2\x82")"},
      {"C1 control", "\xc2\x85", "\"\xc2\x85\"", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", "\"\xc2\xa0\"", R"("\u00a0")"},
      {"line separator", "\xe2\x80\xa8", "\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"unassigned code point", "\xcd\xb8", "\"\xcd\xb8\"", R"("\u0378")"},
      {"private use above the BMP", "\xf3\xb0\x80\x80", "\"\xf3\xb0\x80\x80\"", R"("\U000f0000")"},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
  };
  // Every input is checked in both styles, so the pair of expected strings shows exactly where
  // they differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in, QuoteStyle::kBytes), c.bytes);
    EXPECT_EQ(Quote(c.in, QuoteStyle::kUnicode), c.unicode);
  }
  // %q is the bytes style.
  EXPECT_EQ(Sprintf("x %q", std::string("a\xff\n")), "x \"a\xff\\n\"");
}

}  // namespace
}  // namespace ormund

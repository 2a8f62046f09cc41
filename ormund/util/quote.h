// Quote: a text in double quotes for messages, with special characters escaped. Each
// client-visible text names the style it has always had:
//   kBytes    %q of Errorf (error.h): the quote, the backslash and ASCII controls escaped (\a \b
//             \f \n \r \t \v, other controls and DEL as \xNN); every byte from 0x80 up as it is.
//   kUnicode  the URL parser's and the fetcher's error texts and the text a JSON field stores
//             (records/field_types.h): as kBytes, and also each byte that is not valid UTF-8 as
//             \xNN and each code point that is not printable (unicode.h) as \uXXXX or \UXXXXXXXX;
//             printable ones, non-ASCII included, as they are.
// Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace ormund {

enum class QuoteStyle { kBytes, kUnicode };

std::string Quote(std::string_view s, QuoteStyle style);

}  // namespace ormund

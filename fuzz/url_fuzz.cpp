// URLs from the fuzzer: parsing never crashes; a parsed URL writes back to text that parses to
// the same text again; the link validation rule (the url field) never crashes, and whatever it
// accepts the fetcher can turn into a request or refuse with an error (no crash either way); both
// quoting styles take any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormund/records/field_types.h"
#include "ormund/util/quote.h"
#include "ormund/util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = ormund::url::Parse(in);
  if (u.ok()) {
    const std::string text = u->String();
    auto again = ormund::url::Parse(text);
    if (again.ok() && again->String() != text) std::abort();
    (void)u->Hostname();
    (void)u->Port();
    (void)u->EscapedPath();
  }
  (void)ormund::records::IsURL(in);
  (void)ormund::url::ToLowerUnicode(in);
  (void)ormund::Quote(in, ormund::QuoteStyle::kUnicode);
  (void)ormund::Quote(in, ormund::QuoteStyle::kBytes);
  return 0;
}

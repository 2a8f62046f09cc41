// Request bodies from the fuzzer: the first line is the Content-Type, the rest the body. Reading
// must never crash, whatever the bytes.
#include <cstdint>
#include <string_view>

#include "ormund/apis/detail/submitted_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  (void)ormund::apis::detail::ReadSubmittedData(type, body);
  // The multipart reader on its own, with a boundary from the first bytes.
  if (size > 2) (void)ormund::apis::detail::ParseMultipart(in.substr(2), in.substr(0, 2));
  return 0;
}

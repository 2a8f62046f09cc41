// JSON texts from the fuzzer through the reader and the writer: reading never crashes; what reads
// is written, and the written text reads back to the same value and is written the same again
// (numbers and strings normalised once and for all). Also the json field's normalisation of
// submitted text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ormund/records/field_types.h"
#include "ormund/util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = ormund::json::Parse(in);
  if (v.ok()) {
    const std::string once = ormund::json::Write(*v);
    auto again = ormund::json::Parse(once);
    if (!again.ok()) std::abort();
    if (ormund::json::Write(*again) != once) std::abort();
  }
  // Submitted text for a json field: never a crash (what it gives is checked when saved).
  (void)ormund::records::NormalizeJSONText(in);
  return 0;
}

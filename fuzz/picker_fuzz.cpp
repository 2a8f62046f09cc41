// Field picking from the fuzzer: the first line is the `fields` expression, the rest the JSON
// body. Never a crash; what picking returns is JSON text that reads.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ormund/http/picker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view fields = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view("{}") : in.substr(nl + 1);
  for (auto mode : {ormund::http::PickMode::kValue, ormund::http::PickMode::kListEnvelope}) {
    auto out = ormund::http::PickFields(body, fields, mode);
    if (out.ok() && !nlohmann::json::accept(*out)) std::abort();
  }
  return 0;
}

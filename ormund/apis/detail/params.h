// Private to ormund/apis; include the Bind*Api headers instead.
// Query parameters of the list routes: whole numbers and booleans. A parameter that is missing or
// empty gives the default; a malformed one an error.
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund::http {
class RequestEvent;
}

namespace ormund::apis::detail {

inline constexpr int64_t kDefaultPerPage = 30;
inline constexpr int64_t kMaxPerPage = 1000;

// An optional sign and decimal digits, fitting 64 bits.
Result<int64_t> IntParam(const http::RequestEvent& ev, std::string_view name, int64_t def);
// "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False".
Result<bool> BoolParam(const http::RequestEvent& ev, std::string_view name, bool def);
Result<bool> ParseBool(std::string_view s);

}  // namespace ormund::apis::detail

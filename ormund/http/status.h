// Status codes and their standard reason phrases ("Not Found", ...).
// Thread-safe: pure functions.
#pragma once

#include <string_view>

namespace ormund::http {

// The reason phrase of a status, "" for an unknown one.
std::string_view StatusText(int status);

}  // namespace ormund::http

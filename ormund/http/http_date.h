// HTTP dates: the IMF-fixdate form of Date and Last-Modified ("Fri, 15 Mar 2024 12:34:56 GMT"),
// its parser (which also reads the obsolete RFC 850 and asctime forms) and whole Unix seconds,
// the precision at which conditional requests compare times.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ormund/util/time.h"

namespace ormund::http {

std::string FormatHTTPDate(Time t);
// A parse failure gives the zero time.
Time ParseHTTPDate(std::string_view s);
// Seconds since the epoch, rounded down (also before 1970).
int64_t UnixSeconds(Time t);

}  // namespace ormund::http

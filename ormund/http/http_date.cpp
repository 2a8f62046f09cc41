/*
 * Converts Time to and from HTTP dates through whole Unix seconds in UTC. FormatHTTPDate writes
 * "Day, DD Mon YYYY HH:MM:SS GMT" from English name tables; ParseHTTPDate tries three strptime
 * layouts in turn, returning a default Time if none fits.
 */
#include "ormund/http/http_date.h"

#include <time.h>

#include <cstdio>
#include <string>

namespace ormund::http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool parseWith(std::string_view s, const char* fmt, Time* out) {
  std::string z(s);
  struct tm tm {};
  const char* end = strptime(z.c_str(), fmt, &tm);
  // Trailing text after the layout rejects the match, so the next layout is tried.
  if (!end || *end != '\0') return false;
  time_t t = timegm(&tm);
  *out = Time::FromUnixNanos(static_cast<int64_t>(t) * 1000000000LL);
  return true;
}

}  // namespace

int64_t UnixSeconds(Time t) {
  int64_t ns = t.UnixNanos();
  // Rounds toward negative infinity: -1 ns gives -((1 + 999999999) / 1e9) = -1 second, not 0.
  return ns >= 0 ? ns / 1000000000LL : -((-ns + 999999999LL) / 1000000000LL);
}

std::string FormatHTTPDate(Time t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Time ParseHTTPDate(std::string_view s) {
  Time t;
  if (parseWith(s, "%a, %d %b %Y %H:%M:%S GMT", &t)) return t;
  if (parseWith(s, "%A, %d-%b-%y %H:%M:%S GMT", &t)) return t;
  if (parseWith(s, "%a %b %e %H:%M:%S %Y", &t)) return t;
  return Time();
}

}  // namespace ormund::http

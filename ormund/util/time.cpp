/*
 * Converts between nanoseconds since 1970 and UTC calendar text. A Time holds a set flag beside
 * the count. The formatting methods floor-divide the count into days and seconds of day, turn days
 * into a proleptic Gregorian date with civilFromDays, and append the fraction themselves.
 * ParseStored checks the fixed layout field by field, converts back with daysFromCivil and refuses
 * results outside the 64-bit nanosecond range. Floor division keeps instants before 1970 on the
 * right calendar day with a non-negative fraction.
 */
#include "ormund/util/time.h"

#include <chrono>
#include <cstdio>

namespace ormund {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero; this rounds toward negative infinity. For -1 / 1000000000
// the quotient 0 becomes -1, so -1 ns lands in the last second of 1969.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  int64_t year;
  unsigned month, day;  // 1-based
};

// Days since 1970-01-01 to the proleptic Gregorian date, and back (H. Hinnant's algorithms).
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD?HH:MM:SS" with the given separator; the fraction is left to the caller.
std::string formatSeconds(int64_t ns, char sep) {
  int64_t secs = floorDiv(ns, kNanosPerSecond);
  int64_t days = floorDiv(secs, kSecondsPerDay);
  // Because days was floored, sod always lies in 0 to 86399.
  int64_t sod = secs - days * kSecondsPerDay;
  Civil c = civilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, sep, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  return buf;
}

// Reads exactly n decimal digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(static_cast<int64_t>(ns));
}

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.ns_ = ns;
  t.set_ = true;
  return t;
}

int64_t Time::UnixMillis() const { return floorDiv(ns_, 1000000); }

// The zero time is returned as is, so it stays unset instead of becoming the 1970 epoch.
Time Time::TruncateToMillis() const {
  if (!set_) return *this;
  return FromUnixNanos(UnixMillis() * 1000000);
}

std::string Time::StoredForm() const {
  if (!set_) return "";
  std::string out = formatSeconds(ns_, ' ');
  // The milliseconds within the second: for ns_ = 1500000000 this is 1500 - 1000 = 500, written
  // ".500Z". Finer digits are dropped, not rounded.
  int64_t ms = floorDiv(ns_, 1000000) - floorDiv(ns_, kNanosPerSecond) * 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03dZ", static_cast<int>(ms));
  return out + buf;
}

std::string Time::RFC3339() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  std::string out = formatSeconds(ns_, 'T');
  int64_t frac = ns_ - floorDiv(ns_, kNanosPerSecond) * kNanosPerSecond;
  if (frac != 0) {
    char buf[16];
    // frac is 0 to 999999999, so it fits an int and nine zero-padded digits; trailing zeros are
    // then stripped, so 120000000 becomes ".12".
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

Result<Time> Time::ParseStored(std::string_view s) {
  // An empty text reads back as the zero Time, the inverse of StoredForm's "".
  if (s.empty()) return Time();
  auto bad = [&] { return Errorf("invalid date-time %q", s); };
  // YYYY-MM-DD HH:MM:SS
  int64_t y, mo, d, h, mi, sec;
  // The size test comes first, so every fixed index up to 18 is in range before it is read.
  if (s.size() < 19 || !digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, &h) ||
      s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return bad();
      frac = frac * 10 + (s[pos++] - '0');
    }
    // Scales the digits read up to nanoseconds: ".5" gives 500000000, ".123" gives 123000000. A
    // '.' with no digits after it leaves frac at 0.
    for (size_t k = n; k < 9; ++k) frac *= 10;
  }
  if (pos < s.size() && s[pos] == 'Z') ++pos;
  if (pos != s.size()) return bad();
  // Only upper bounds are needed for hour, minute and second, since digits never yields a
  // negative. The day limit follows leap years, so 2023-02-29 is refused and 2024-02-29 passes.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || sec > 59) {
    return bad();
  }
  // The first instant of year 1 is how the zero time is written out.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && frac == 0) return Time();

  // Only non-zero instants reach this point. The year-1 zero form must be caught above, because
  // year 1 lies outside the range checked below.
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * kSecondsPerDay + h * 3600 + mi * 60 + sec;
  // Nanoseconds since 1970 fit 64 bits from 1677-09-21 to 2262-04-11.
  constexpr int64_t kMaxSecs = INT64_MAX / kNanosPerSecond - 1;
  // Seconds are checked before the multiplication, so secs * kNanosPerSecond + frac cannot
  // overflow.
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return Errorf("date-time %q is out of the supported range", s);
  }
  return FromUnixNanos(secs * kNanosPerSecond + frac);
}

}  // namespace ormund

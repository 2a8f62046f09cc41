// Time: a UTC instant with nanosecond resolution (millisecond precision once read from storage),
// and its two text forms:
//   stored form   "2025-11-24 13:41:31.123Z"  (space, always three fraction digits, truncated to ms)
//   RFC 3339 form "2025-11-24T13:41:31.12Z"   (fraction trimmed of trailing zeros, none when whole)
// The zero Time is "never set": its RFC 3339 form is "0001-01-01T00:00:00Z", its stored form "".
// Thread-safe: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund {

class Time {
 public:
  Time() = default;  // the zero time
  static Time Now();
  static Time FromUnixNanos(int64_t ns);
  static Time FromUnixMillis(int64_t ms) { return FromUnixNanos(ms * 1000000); }

  bool IsZero() const { return !set_; }
  int64_t UnixNanos() const { return ns_; }
  int64_t UnixMillis() const;  // floor division
  Time TruncateToMillis() const;

  std::string StoredForm() const;  // "" for the zero time
  std::string RFC3339() const;

  // Reads the stored form; also accepts "T" instead of the space, 0-9 fraction digits, and a
  // missing "Z". "" reads as the zero time. Anything else is an error.
  static Result<Time> ParseStored(std::string_view s);

  friend bool operator==(const Time& a, const Time& b) { return a.set_ == b.set_ && a.ns_ == b.ns_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.set_ != b.set_ ? !a.set_ : a.ns_ < b.ns_;
  }

 private:
  int64_t ns_ = 0;  // since 1970-01-01T00:00:00Z
  bool set_ = false;
};

}  // namespace ormund

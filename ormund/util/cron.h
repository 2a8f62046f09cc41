// Cron: a five-field schedule ("minute hour day-of-month month day-of-week", each "*", "*/n", a
// number, a range "a-b", a stepped range "a-b/n", or a comma list of those; day-of-week 0-6 with
// Sunday 0, 7 read as Sunday too) and the macros @yearly, @annually, @monthly, @weekly, @daily,
// @midnight and @hourly. Matches asks whether a minute (UTC) is one of the schedule's; when both
// day fields are restricted, either matching is enough, as cron has always done it.
// Thread-safe: a parsed Cron is an immutable value.
#pragma once

#include <bitset>
#include <ctime>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund {

class Cron {
 public:
  // Field errors name the field: "invalid cron expression: minute: ...".
  static Result<Cron> Parse(std::string_view expr);
  // True when the minute of t (UTC, seconds ignored) is scheduled.
  bool Matches(std::time_t t) const;

 private:
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;
  std::bitset<13> month_;
  std::bitset<7> dow_;
  bool domAny_ = true, dowAny_ = true;
};

}  // namespace ormund

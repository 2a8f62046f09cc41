/*
 * Parses a five-field cron text into one bitset per field, where each set bit is a permitted
 * value, and tests a UTC time against them. Parse trims spaces, expands the @ macros, splits on
 * spaces and hands each field to field(), which splits on commas, reads steps and ranges and sets
 * bits; Matches then only indexes those bitsets.
 */
#include "ormund/util/cron.h"

#include <string>
#include <vector>

namespace ormund {

namespace {

// Empty pieces are kept, so "a,,b" gives three pieces and "a," ends with an empty one, which
// number() then rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// At most four digits, so n cannot overflow; signs and spaces are refused.
bool number(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

// Sets bits[min..max] as the field text says; an error text otherwise.
template <size_t N>
Error field(std::string_view text, int min, int max, std::bitset<N>& bits, bool& any) {
  any = text == "*";
  for (std::string_view part : split(text, ',')) {
    int step = 1;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      if (!number(part.substr(slash + 1), step) || step < 1) return Errorf("invalid step in %q", std::string(part));
      part = part.substr(0, slash);
    }
    int lo = min, hi = max;
    if (part != "*") {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) {
        if (!number(part, lo)) return Errorf("invalid value %q", std::string(part));
        // A single number with a step runs to the field's maximum: minute "5/15" sets 5, 20, 35
        // and 50, while "5/1" sets only 5.
        hi = step > 1 ? max : lo;
      } else if (!number(part.substr(0, dash), lo) || !number(part.substr(dash + 1), hi)) {
        return Errorf("invalid range %q", std::string(part));
      }
    }
    // Catches values the digit check let through, such as 99 for an hour, and reversed ranges such
    // as "10-5".
    if (lo < min || hi > max || lo > hi) {
      return Errorf("%q is outside %d-%d", std::string(part), min, max);
    }
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
  }
  return Error();
}

}  // namespace

Result<Cron> Cron::Parse(std::string_view expr) {
  std::string text(expr);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  // Macros are recognized only after trimming and only as the whole text.
  if (text == "@yearly" || text == "@annually") text = "0 0 1 1 *";
  else if (text == "@monthly") text = "0 0 1 * *";
  else if (text == "@weekly") text = "0 0 * * 0";
  else if (text == "@daily" || text == "@midnight") text = "0 0 * * *";
  else if (text == "@hourly") text = "0 * * * *";
  std::vector<std::string_view> f;
  // Runs of spaces give empty pieces, which are dropped here.
  for (std::string_view p : split(text, ' ')) {
    if (!p.empty()) f.push_back(p);
  }
  if (f.size() != 5) return Error::New("invalid cron expression: expected 5 fields");
  Cron c;
  bool unused = false;
  // Day of week is read into eight bits so that 7 is accepted, then folded onto Sunday.
  std::bitset<8> dow;
  // Every field is parsed before any error is looked at; the first failing field in this order is
  // reported.
  struct {
    const char* name;
    Error err;
  } steps[] = {
      {"minute", field(f[0], 0, 59, c.minute_, unused)},
      {"hour", field(f[1], 0, 23, c.hour_, unused)},
      {"day of month", field(f[2], 1, 31, c.dom_, c.domAny_)},
      {"month", field(f[3], 1, 12, c.month_, unused)},
      {"day of week", field(f[4], 0, 7, dow, c.dowAny_)},
  };
  for (const auto& s : steps) {
    // %w keeps the field's error reachable as the inner error.
    if (s.err) return Errorf("invalid cron expression: %s: %w", s.name, s.err);
  }
  for (size_t d = 0; d < 7; d++) c.dow_[d] = dow[d];
  if (dow[7]) c.dow_.set(0);
  return c;
}

bool Cron::Matches(std::time_t t) const {
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (!minute_[static_cast<size_t>(tm.tm_min)] || !hour_[static_cast<size_t>(tm.tm_hour)] ||
      !month_[static_cast<size_t>(tm.tm_mon + 1)]) {
    return false;
  }
  bool dom = dom_[static_cast<size_t>(tm.tm_mday)], dow = dow_[static_cast<size_t>(tm.tm_wday)];
  // When one day field is "*", all its bits are set, so this reduces to the other field alone.
  if (domAny_ || dowAny_) return dom && dow;
  // Both day fields restricted: "0 0 1 * 1" fires on the 1st of each month and on every Monday.
  return dom || dow;
}

}  // namespace ormund

/*
 * Tests Time's text forms and parsing. StoredForm always gives three millisecond digits,
 * truncating nanoseconds, and is empty for the zero Time. RFC3339 trims trailing fractional zeros
 * but keeps up to nine digits. ParseStored accepts either separator, an optional Z and zero to
 * nine fractional digits. It rejects impossible dates, offsets, trailing text and years an instant
 * cannot hold. The last test covers round trips and flooring to milliseconds.
 */
#include "ormund/util/time.h"

#include <gtest/gtest.h>

#include "tests/testing/matchers.h"

namespace ormund {
namespace {

using testing_util::IsOk;

// Nanoseconds per second, since FromUnixNanos takes nanoseconds.
constexpr int64_t kSec = 1000000000;

TEST(TimeTest, TextForms) {
  // 2025-11-24T13:41:31Z
  const int64_t base = 1763991691 * kSec;
  // Each case gives the expected StoredForm and RFC3339 text for the same instant.
  struct Case {
    const char* name;
    Time t;
    const char* stored;
    const char* rfc;
  } cases[] = {
      {"zero", Time(), "", "0001-01-01T00:00:00Z"},
      {"epoch", Time::FromUnixNanos(0), "1970-01-01 00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {"millis", Time::FromUnixNanos(base + 123000000), "2025-11-24 13:41:31.123Z",
       "2025-11-24T13:41:31.123Z"},
      {"trailing zero trimmed", Time::FromUnixNanos(base + 120000000), "2025-11-24 13:41:31.120Z",
       "2025-11-24T13:41:31.12Z"},
      {"tenth", Time::FromUnixNanos(base + 100000000), "2025-11-24 13:41:31.100Z",
       "2025-11-24T13:41:31.1Z"},
      {"whole second", Time::FromUnixNanos(base), "2025-11-24 13:41:31.000Z", "2025-11-24T13:41:31Z"},
      {"nanos truncated in stored form", Time::FromUnixNanos(base + 999999999),
       "2025-11-24 13:41:31.999Z", "2025-11-24T13:41:31.999999999Z"},
      {"one nano", Time::FromUnixNanos(base + 1), "2025-11-24 13:41:31.000Z",
       "2025-11-24T13:41:31.000000001Z"},
      {"before 1970", Time::FromUnixMillis(-1), "1969-12-31 23:59:59.999Z",
       "1969-12-31T23:59:59.999Z"},
      {"leap day", Time::FromUnixNanos(951782400 * kSec), "2000-02-29 00:00:00.000Z",
       "2000-02-29T00:00:00Z"},
      {"end of 2262", Time::FromUnixNanos(9214646400 * kSec), "2262-01-01 00:00:00.000Z",
       "2262-01-01T00:00:00Z"},
  };
  // The zero Time is stored as "" but still prints a full RFC3339 value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.StoredForm(), c.stored);
    EXPECT_EQ(c.t.RFC3339(), c.rfc);
  }
}

TEST(TimeTest, ParseStored) {
  const int64_t base = 1763991691 * kSec;
  struct Case {
    const char* in;
    bool ok;
    Time want;
  } cases[] = {
      {"", true, Time()},
      {"2025-11-24 13:41:31.123Z", true, Time::FromUnixNanos(base + 123000000)},
      {"2025-11-24T13:41:31.123Z", true, Time::FromUnixNanos(base + 123000000)},
      {"2025-11-24 13:41:31.123", true, Time::FromUnixNanos(base + 123000000)},
      {"2025-11-24 13:41:31Z", true, Time::FromUnixNanos(base)},
      {"2025-11-24 13:41:31", true, Time::FromUnixNanos(base)},
      {"2025-11-24 13:41:31.Z", true, Time::FromUnixNanos(base)},
      {"2025-11-24 13:41:31.5Z", true, Time::FromUnixNanos(base + 500000000)},
      {"2025-11-24 13:41:31.123456789Z", true, Time::FromUnixNanos(base + 123456789)},
      {"1969-12-31 23:59:59.999Z", true, Time::FromUnixMillis(-1)},
      {"2000-02-29 00:00:00.000Z", true, Time::FromUnixNanos(951782400 * kSec)},
      {"0001-01-01 00:00:00.000Z", true, Time()},
      {"0001-01-01T00:00:00Z", true, Time()},
      {"2025-11-24 13:41:31.1234567891Z", false, Time()},
      {"2025-11-24 13:41:31.123+01:00", false, Time()},
      {"2025-11-24 13:41:31.123Z ", false, Time()},
      {"2025-11-24", false, Time()},
      {"2025/11/24 13:41:31Z", false, Time()},
      {"2025-13-01 00:00:00Z", false, Time()},
      {"2025-00-01 00:00:00Z", false, Time()},
      {"2025-02-29 00:00:00Z", false, Time()},
      {"1900-02-29 00:00:00Z", false, Time()},
      {"2025-04-31 00:00:00Z", false, Time()},
      {"2025-11-24 24:00:00Z", false, Time()},
      {"2025-11-24 23:60:00Z", false, Time()},
      {"2025-11-24 23:59:60Z", false, Time()},
      {"2025-11-24x13:41:31Z", false, Time()},
      {"+025-11-24 13:41:31Z", false, Time()},
      {"1000-01-01 00:00:00Z", false, Time()},  // outside what an instant can hold
      {"9999-12-31 23:59:59Z", false, Time()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::ParseStored(c.in);
    EXPECT_EQ(t.ok(), c.ok) << (t.ok() ? "" : t.error().Text());
    // Values are compared only when both sides expect success; an ok mismatch was already reported
    // above with the parser's message.
    if (t.ok() && c.ok) {
      EXPECT_TRUE(*t == c.want) << t->RFC3339();
    }
  }
  auto bad = Time::ParseStored("2025-13-01 00:00:00Z");
  ASSERT_FALSE(bad.ok());
  // The error quotes the whole input as given.
  EXPECT_EQ(bad.error().Text(), "invalid date-time \"2025-13-01 00:00:00Z\"");
}

TEST(TimeTest, RoundTripAndArithmetic) {
  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  auto back = Time::ParseStored(now.StoredForm());
  ASSERT_THAT(back, IsOk());
  // The stored form keeps only milliseconds, so the parsed value equals now truncated to
  // milliseconds.
  EXPECT_TRUE(*back == now.TruncateToMillis());
  EXPECT_EQ(back->StoredForm(), now.StoredForm());

  // UnixMillis floors rather than rounding toward zero: -1 ns gives -1 ms and 1999999 ns gives 1
  // ms.
  EXPECT_EQ(Time::FromUnixNanos(-1).UnixMillis(), -1);
  EXPECT_EQ(Time::FromUnixNanos(1999999).UnixMillis(), 1);
  // TruncateToMillis floors too, so -1 ns moves back to -1 ms rather than up to 0.
  EXPECT_TRUE(Time::FromUnixNanos(-1).TruncateToMillis() == Time::FromUnixMillis(-1));
  EXPECT_TRUE(Time().TruncateToMillis().IsZero());
  // The zero time sorts before every set time, even one before 1970.
  EXPECT_TRUE(Time() < Time::FromUnixMillis(-5));
  // The zero Time is distinct from the Unix epoch, matching the "" versus epoch stored forms
  // above.
  EXPECT_FALSE(Time() == Time::FromUnixNanos(0));
}

}  // namespace
}  // namespace ormund

/*
 * Tests Error chains. Is matches by identity, never by text, and walks inward through Errorf %w
 * wrapping, Wrap and payload nodes. As finds a payload of a requested type anywhere in the chain.
 * Sprintf handles printf-style verbs plus %v, %q and a marker for missing arguments.
 */
#include "ormund/util/error.h"

#include <gtest/gtest.h>

#include "tests/testing/matchers.h"

namespace ormund {
namespace {

using testing_util::ErrorIs;
using testing_util::IsOk;

inline const Error ErrNotFound = Error::New("no rows in result set");
// Same message as ErrNotFound, so the "same text other identity" case shows Is does not compare
// text.
inline const Error ErrOther = Error::New("no rows in result set");  // same text, other identity

struct Payload {
  int status;
};

TEST(ErrorTest, IsWalksTheChain) {
  // %w makes ErrNotFound the wrapped cause while its text is spliced into the message, giving the
  // text checked below.
  Error wrapped = Errorf("record not found: %w", ErrNotFound);
  Error twice = Error::Wrap("outer", wrapped);
  // A payload node in the middle of the chain must still be walked through by Is.
  Error payload = Error::WithPayload("api", Payload{404}, twice);
  struct Case {
    const char* name;
    Error err, target;
    bool want;
  } cases[] = {
      {"nil is nil", Error(), Error(), true},
      {"error is not nil", ErrNotFound, Error(), false},
      {"nil is not error", Error(), ErrNotFound, false},
      {"self", ErrNotFound, ErrNotFound, true},
      {"same text other identity", ErrNotFound, ErrOther, false},
      {"wrapped once", wrapped, ErrNotFound, true},
      {"wrapped twice", twice, ErrNotFound, true},
      {"through payload node", payload, ErrNotFound, true},
      {"inner is not outer", ErrNotFound, wrapped, false},
  };
  // Is only walks inward from err, so an inner error never matches a wrapper of itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, c.target), c.want);
  }
  EXPECT_EQ(wrapped.Text(), "record not found: no rows in result set");
  EXPECT_EQ(twice.Text(), "outer: record not found: no rows in result set");
  EXPECT_THAT(twice, ErrorIs(ErrNotFound));
  EXPECT_THAT(Error(), IsOk());
}

TEST(ErrorTest, AsFindsPayload) {
  Error e = Error::Wrap("ctx", Error::WithPayload("api", Payload{413}));
  const Payload* p = As<Payload>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 413);
  // As returns nullptr when no node in the chain holds the requested type.
  EXPECT_EQ(As<int>(e), nullptr);
}

TEST(ErrorTest, ErrorfVerbs) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"s and d", Sprintf("phase %s at %d", "a", 42), "phase a at 42"},
      {"v of error", Sprintf("[PHASE] Error: %v", Error::New("boom")), "[PHASE] Error: boom"},
      {"q escapes", Sprintf("modifier %q", "a\"b\n"), "modifier \"a\\\"b\\n\""},
      {"percent", Sprintf("100%%"), "100%"},
      {"missing arg", Sprintf("%s"), "%!s(MISSING)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  Error noWrap = Errorf("plain %s", "text");
  // Errorf without %w wraps nothing, so Unwrap yields the empty Error.
  EXPECT_FALSE(noWrap.Unwrap());
}

}  // namespace
}  // namespace ormund

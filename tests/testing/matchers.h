// gMock matchers for ormund::Error and ormund::Result<T>:
//   EXPECT_THAT(err, IsOk());  EXPECT_THAT(err, ErrorIs(kSentinel));  EXPECT_THAT(err, ErrorText("..."));
//   EXPECT_THAT(result, IsOk());  EXPECT_THAT(result, ErrorIs(kSentinel));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace testing_util {

inline const ormund::Error& errorOf(const ormund::Error& e) { return e; }
template <class T>
const ormund::Error& errorOf(const ormund::Result<T>& r) { return r.error(); }

MATCHER(IsOk, "is not an error") {
  const ormund::Error& e = errorOf(arg);
  if (e) *result_listener << "error: " << e.Text();
  return !e;
}

MATCHER_P(ErrorIs, target, "is (or wraps) the error \"" + target.Text() + "\"") {
  const ormund::Error& e = errorOf(arg);
  *result_listener << "error text: \"" << e.Text() << "\"";
  return ormund::Is(e, target);
}

MATCHER_P(ErrorText, text, "is an error with text \"" + std::string(text) + "\"") {
  const ormund::Error& e = errorOf(arg);
  *result_listener << "error text: \"" << e.Text() << "\"" << (e ? "" : " (no error)");
  return e && e.Text() == text;
}

}  // namespace testing_util

/*
 * Exercises Hook's handler chain with a TestEvent that logs the name of each handler that runs.
 * Handlers run by priority, with ties in bind order, and each one continues the chain by calling
 * Next on the event. The handler given to Trigger runs after all bound ones. An error returned
 * near the end travels back through the earlier Next calls. An id lets a later Bind replace an
 * earlier handler or lets Unbind remove it, and one event can be triggered more than once.
 */
#include "ormund/core/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/matchers.h"

namespace ormund::core {
namespace {

using testing_util::ErrorText;
using testing_util::IsOk;

struct TestEvent : HookEvent {
  std::vector<std::string> seen;
};

// Builds a handler that logs name. With passOn false it returns success without calling Next, so
// the handlers after it, including the one passed to Trigger, never run.
Hook<TestEvent>::Handler record(std::string name, bool passOn = true) {
  return [name, passOn](TestEvent& e) -> Error {
    e.seen.push_back(name);
    return passOn ? e.Next() : Error();
  };
}

TEST(HookTest, RunsByPriorityThenBindOrderAndEndsWithLast) {
  Hook<TestEvent> h;
  h.Bind(record("b0"));
  h.Bind(record("first"), -10);
  h.Bind(record("b1"));
  h.Bind(record("late"), 5);
  TestEvent e;
  EXPECT_THAT(h.Trigger(e, record("last")), IsOk());
  // Priority -10 runs before the two default-priority handlers, which keep their bind order (b0
  // before b1). Priority 5 runs after them, and the Trigger handler comes last.
  EXPECT_EQ(e.seen, (std::vector<std::string>{"first", "b0", "b1", "late", "last"}));
}

TEST(HookTest, HandlerThatDoesNotPassOnStopsTheChain) {
  Hook<TestEvent> h;
  h.Bind(record("a"));
  h.Bind(record("stop", /*passOn=*/false));
  h.Bind(record("never"));
  TestEvent e;
  bool lastRan = false;
  EXPECT_THAT(h.Trigger(e, [&](TestEvent&) {
    lastRan = true;
    return Error();
  }),
              IsOk());
  EXPECT_FALSE(lastRan);
  EXPECT_EQ(e.seen, (std::vector<std::string>{"a", "stop"}));
}

TEST(HookTest, ErrorsTravelBackThroughTheChain) {
  Hook<TestEvent> h;
  std::string sawOnTheWayBack;
  // Runs the rest of the chain first, then records the error it got back before returning it
  // unchanged.
  h.Bind([&](TestEvent& e) {
    Error err = e.Next();
    sawOnTheWayBack = err.Text();
    return err;
  });
  TestEvent e;
  EXPECT_THAT(h.Trigger(e, [](TestEvent&) { return Error::New("listen failed"); }),
              ErrorText("listen failed"));
  EXPECT_EQ(sawOnTheWayBack, "listen failed");
}

TEST(HookTest, IdsReplaceAndUnbind) {
  Hook<TestEvent> h;
  h.Bind(record("old"), 0, "x");
  h.Bind(record("other"));
  h.Bind(record("new"), -1, "x");  // replaces "old", with its own priority
  EXPECT_EQ(h.Length(), 2u);
  TestEvent e;
  EXPECT_THAT(h.Trigger(e), IsOk());
  // The replacement keeps the slot count at two, and its priority of -1 puts it ahead of "other".
  EXPECT_EQ(e.seen, (std::vector<std::string>{"new", "other"}));

  h.Unbind("x");
  TestEvent e2;
  EXPECT_THAT(h.Trigger(e2), IsOk());
  EXPECT_EQ(e2.seen, (std::vector<std::string>{"other"}));
}

TEST(HookTest, NextAfterTheEndIsSuccessAndEventIsReusable) {
  Hook<TestEvent> h;
  TestEvent e;
  EXPECT_THAT(h.Trigger(e), IsOk());
  EXPECT_THAT(e.Next(), IsOk());  // outside any chain
  h.Bind(record("a"));
  EXPECT_THAT(h.Trigger(e), IsOk());
  EXPECT_THAT(h.Trigger(e), IsOk());
  // Both runs are logged, so each Trigger starts the event at the head of the chain again rather
  // than leaving it at the end.
  EXPECT_EQ(e.seen, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace ormund::core

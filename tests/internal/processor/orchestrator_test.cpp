/*
 * Checks the orchestrator over an in-memory store: phase registration, the phase order, grouped
 * table changes through WithTables, the record changes made by UpdateState and MarkFailed, and how
 * store errors come back. The fixture builds one store and one orchestrator over it for each test.
 * Tests read rows back with Peek to see exactly which fields each call wrote.
 */
#include "internal/processor/orchestrator.h"

#include <gtest/gtest.h>

#include "tests/internal/processor/mem_store.h"
#include "tests/testing/matchers.h"

namespace processor {
namespace {

using processor_test::ErrNoRows;
using processor_test::MemStore;
using processor_test::Names;
using processor_test::Row;
using testing_util::ErrorIs;
using testing_util::ErrorText;
using testing_util::IsOk;

using Phases = std::vector<std::string>;

class OrchestratorTest : public ::testing::Test {
 protected:
  // Registers each name with no dependencies. A failing ASSERT here leaves only this helper, and
  // the test goes on.
  void Register(const Phases& names) {
    for (const auto& n : names) ASSERT_THAT(orch_->RegisterPhase({n, {}}), IsOk());
  }

  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  // Declared after store_, so store_ is already built when New receives it.
  std::shared_ptr<Orchestrator> orch_ = New(store_);
};

TEST_F(OrchestratorTest, RegisterPhaseKeepsTheFirstDefinition) {
  ASSERT_THAT(orch_->RegisterPhase({"route_fetcher", {"a"}}), IsOk());
  // A second registration is refused and leaves the first dependencies in place, as the next lines
  // check.
  EXPECT_THAT(orch_->RegisterPhase({"route_fetcher", {"b", "c"}}),
              ErrorText("phase route_fetcher already registered"));
  auto def = orch_->Phase("route_fetcher");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Dependencies, Names({"a"}));
  // Names are compared byte for byte.
  EXPECT_THAT(orch_->RegisterPhase({"Route_fetcher", {}}), IsOk());
  EXPECT_FALSE(orch_->Phase("nope").has_value());
}

TEST_F(OrchestratorTest, SetOrder) {
  Register({"a", "b", "c"});
  // The cases run in sequence on this one orchestrator, so each case's after is the next case's
  // starting order.
  ASSERT_THAT(orch_->SetOrder(Names({"a", "b"})), IsOk());
  struct Case {
    const char* name;
    Phases order;
    const char* err;  // "" for success
    Phases after;
  } cases[] = {
      {"second name unknown", {"a", "x", "y"}, "phase x not registered", {"a", "b"}},
      {"first name unknown", {"y", "a"}, "phase y not registered", {"a", "b"}},
      {"repeats accepted", {"a", "b", "a"}, "", {"a", "b", "a"}},
      {"empty accepted", {}, "", {}},
      {"replaced whole", {"c"}, "", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = orch_->SetOrder(c.order);
    // An empty err string means the case expects success.
    if (*c.err) {
      EXPECT_THAT(err, ErrorText(c.err));
    } else {
      EXPECT_THAT(err, IsOk());
    }
    EXPECT_EQ(orch_->Order(), c.after);
    // FirstPhase is the front of the order, or none when the order is empty.
    EXPECT_EQ(orch_->FirstPhase(), c.after.empty() ? std::nullopt : std::optional(c.after[0]));
  }
}

TEST_F(OrchestratorTest, WithTablesIsOneStep) {
  Register({"route_fetcher"});
  Error err = orch_->WithTables([](Orchestrator::Tables& t) -> Error {
    // Inside the step, reads through Tables see the tables as they stand, including changes made
    // earlier in the same step.
    EXPECT_TRUE(t.HasPhase("route_fetcher"));
    EXPECT_FALSE(t.HasPhase("fetch:x:fetch"));
    if (Error e = t.RegisterPhase({"fetch:x:fetch", {"route_fetcher"}})) return e;
    if (Error e = t.SetOrder(Names({"route_fetcher", "fetch:x:fetch"}))) return e;
    EXPECT_EQ(t.Order(), Names({"route_fetcher", "fetch:x:fetch"}));
    return Error();
  });
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(orch_->Order(), Names({"route_fetcher", "fetch:x:fetch"}));

  // The step's error comes back as it is; changes made before it stay.
  Error mine = Error::New("stop");
  err = orch_->WithTables([&](Orchestrator::Tables& t) -> Error {
    EXPECT_THAT(t.RegisterPhase({"route_fetcher", {}}), ErrorText("phase route_fetcher already registered"));
    EXPECT_THAT(t.RegisterPhase({"late", {}}), IsOk());
    return mine;
  });
  // The very error returned by the step comes back, not a wrapped copy.
  EXPECT_TRUE(err == mine);
  // late was registered before the step failed, and it stays registered.
  EXPECT_TRUE(orch_->Phase("late").has_value());
}

// From these cases: the next phase follows the first occurrence of the completed phase in the
// order. With no next phase, the status becomes completed only when the completed count equals the
// order's length; otherwise it stays processing with no current phase. For example, order {"a"}
// with completed {"gone"} is 1 against 1, so the record completes, while three completed against
// an order of two stays processing. Results are merged key by key, absent results keep the stored
// ones, no results at all become an empty object, and the status becomes processing even from
// failed or empty.
TEST_F(OrchestratorTest, UpdateStateTransitions) {
  const Phases kTwo = {"route_fetcher", "fetch:direct_access:fetch"};
  struct Case {
    const char* name;
    Phases order;
    Row stored;
    std::string completedPhase;
    std::optional<Json> results;
    Row want;
  } cases[] = {
      {"next phase exists",
       kTwo,
       {"r", "processing", "route_fetcher", std::nullopt, std::nullopt, std::nullopt},
       "route_fetcher",
       Json{{"fetcher", "direct_access"}},
       {"r", "processing", "fetch:direct_access:fetch", Names({"route_fetcher"}),
        Json{{"fetcher", "direct_access"}}, std::nullopt}},
      {"no next phase, counts equal",
       kTwo,
       {"r", "processing", "fetch:direct_access:fetch", Names({"route_fetcher"}), Json::object(), std::nullopt},
       "fetch:direct_access:fetch",
       Json{{"file_ids", {"f1"}}},
       {"r", "completed", std::nullopt, Names({"route_fetcher", "fetch:direct_access:fetch"}),
        Json{{"file_ids", {"f1"}}}, std::nullopt}},
      {"no next phase, completed list longer than the order",
       kTwo,
       {"r", "processing", "fetch:direct_access:fetch", Names({"route_fetcher", "fetch:direct_access:fetch"}),
        Json::object(), std::nullopt},
       "fetch:direct_access:fetch",
       std::nullopt,
       {"r", "processing", std::nullopt,
        Names({"route_fetcher", "fetch:direct_access:fetch", "fetch:direct_access:fetch"}), Json::object(),
        std::nullopt}},
      {"first occurrence decides the next phase",
       {"a", "b", "a"},
       {"r", "processing", "a", Names({"a", "b"}), std::nullopt, std::nullopt},
       "a",
       std::nullopt,
       {"r", "processing", "b", Names({"a", "b", "a"}), Json::object(), std::nullopt}},
      {"phase no longer in the order, counts differ",
       {"a", "b"},
       {"r", "processing", "gone", std::nullopt, std::nullopt, std::nullopt},
       "gone",
       std::nullopt,
       {"r", "processing", std::nullopt, Names({"gone"}), Json::object(), std::nullopt}},
      {"phase no longer in the order, counts equal",
       {"a"},
       {"r", "processing", "gone", std::nullopt, std::nullopt, std::nullopt},
       "gone",
       std::nullopt,
       {"r", "completed", std::nullopt, Names({"gone"}), Json::object(), std::nullopt}},
      {"empty order",
       {},
       {"r", "", std::nullopt, Names({}), std::nullopt, std::nullopt},
       "x",
       std::nullopt,
       {"r", "processing", std::nullopt, Names({"x"}), Json::object(), std::nullopt}},
      {"results merged key by key",
       {"a", "b"},
       {"r", "processing", "a", std::nullopt, Json{{"x", 0}, {"y", 2}}, std::nullopt},
       "a",
       Json{{"x", 1}},
       {"r", "processing", "b", Names({"a"}), Json{{"x", 1}, {"y", 2}}, std::nullopt}},
      {"absent results keep stored ones",
       {"a", "b"},
       {"r", "processing", "a", std::nullopt, Json{{"k", "v"}}, std::nullopt},
       "a",
       std::nullopt,
       {"r", "processing", "b", Names({"a"}), Json{{"k", "v"}}, std::nullopt}},
      {"old error message kept after success",
       {"a", "b"},
       {"r", "failed", "a", std::nullopt, std::nullopt, "boom"},
       "a",
       Json::object(),
       {"r", "processing", "b", Names({"a"}), Json::object(), "boom"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and orchestrator for each case, so no order or row carries over between cases.
    store_ = std::make_shared<MemStore>();
    orch_ = New(store_);
    // gone and x stay unregistered on purpose: UpdateState must still accept a completed phase
    // that is missing from the tables.
    Register({"a", "b", "route_fetcher", "fetch:direct_access:fetch"});
    ASSERT_THAT(orch_->SetOrder(c.order), IsOk());
    store_->Put(c.stored);
    ASSERT_THAT(orch_->UpdateState("r", c.completedPhase, c.results), IsOk());
    auto got = store_->Peek("r");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.want.status);
    EXPECT_EQ(got->current, c.want.current);
    EXPECT_EQ(got->completed, c.want.completed);
    EXPECT_EQ(got->results, c.want.results);
    EXPECT_EQ(got->message, c.want.message);
  }
}

TEST_F(OrchestratorTest, MarkFailedTouchesOnlyStatusAndMessage) {
  for (const char* msg : {"fetching url: timeout", ""}) {
    SCOPED_TRACE(msg);
    Row stored{"r", "processing", "a", Names({"x"}), Json{{"k", 1.0}}, std::nullopt};
    // Put replaces the row each time, so the second message starts from the same stored row.
    store_->Put(stored);
    ASSERT_THAT(orch_->MarkFailed("r", msg), IsOk());
    Row want = stored;
    want.status = "failed";
    want.message = msg;  // present even when empty
    EXPECT_EQ(store_->Peek("r"), want);
  }
}

TEST_F(OrchestratorTest, StoreErrors) {
  Register({"a"});
  ASSERT_THAT(orch_->SetOrder(Names({"a"})), IsOk());

  // A record that is not there: the store's error behind the prefix, still testable, nothing saved.
  Error err = orch_->UpdateState("missing", "a", std::nullopt);
  EXPECT_THAT(err, ErrorText("record not found: sql: no rows in result set"));
  EXPECT_THAT(err, ErrorIs(ErrNoRows));
  err = orch_->MarkFailed("missing", "x");
  EXPECT_THAT(err, ErrorText("record not found: sql: no rows in result set"));
  EXPECT_THAT(err, ErrorIs(ErrNoRows));
  // A failed lookup means no save was ever attempted.
  EXPECT_EQ(store_->saves(), 0);

  // Get passes the store's error through as it is.
  auto got = orch_->Get("missing");
  ASSERT_FALSE(got.ok());
  // Unlike UpdateState and MarkFailed, Get adds no prefix to the store's error.
  EXPECT_TRUE(got.error() == ErrNoRows);

  // A refused save comes back unchanged.
  store_->Put({"r", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  Error disk = Error::New("disk full");
  // Every save fails from here on, so the row keeps the status it was put with.
  store_->FailSaves([&]() { return disk; });
  EXPECT_TRUE(orch_->UpdateState("r", "a", std::nullopt) == disk);
  EXPECT_TRUE(orch_->MarkFailed("r", "m") == disk);
  EXPECT_EQ(store_->Peek("r")->status, "");
}

}  // namespace
}  // namespace processor

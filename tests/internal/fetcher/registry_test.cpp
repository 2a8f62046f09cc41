#include "internal/fetcher/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/fetcher/phase_manager.h"
#include "internal/processor/orchestrator.h"
#include "tests/testing/matchers.h"

namespace fetcher {
namespace {

using testing_util::ErrorText;
using testing_util::IsOk;

// A fetcher with configurable phases; GetExecutor fails for the phases named in failFor.
class FakeFetcher : public Fetcher {
 public:
  FakeFetcher(std::string name, std::vector<PhaseDefinition> phases, std::string failFor = "")
      : name_(std::move(name)), phases_(std::move(phases)), failFor_(std::move(failFor)) {}
  ormund::Result<processor::ExecutorPtr> GetExecutor(const std::string& phaseName,
                                                     fetched_file::StorePtr) override {
    if (phaseName == failFor_) return ormund::Error::New("boom " + phaseName);
    return processor::MakeExecutorFunc([](processor::Record&) { return processor::ExecutorResult{}; });
  }
  std::string Name() const override { return name_; }
  std::vector<PhaseDefinition> Phases() const override { return phases_; }

 private:
  std::string name_;
  std::vector<PhaseDefinition> phases_;
  std::string failFor_;
};

struct Pipeline {
  std::shared_ptr<processor::Orchestrator> orch = processor::New(nullptr);
  std::shared_ptr<processor::ExecutorRegistry> execs = processor::NewExecutorRegistry();
  Pipeline() { EXPECT_THAT(orch->RegisterPhase({"route_fetcher", {}}), IsOk()); }
};

TEST(FetcherRegistry, LookupIsExact) {
  Register(std::make_shared<FakeFetcher>("reg_exact", std::vector<PhaseDefinition>{{"a", {}}}));
  auto f = Get("reg_exact");
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ((*f)->Name(), "reg_exact");
  EXPECT_THAT(Get("Reg_Exact"), ErrorText("fetcher not found: Reg_Exact"));
  EXPECT_THAT(Get(""), ErrorText("fetcher not found: "));
  EXPECT_THAT(Get("youtube_downloader"), ErrorText("fetcher not found: youtube_downloader"));
}

TEST(FetcherRegistry, RegisterReplacesSameName) {
  auto first = std::make_shared<FakeFetcher>("reg_replace", std::vector<PhaseDefinition>{{"a", {}}});
  auto second = std::make_shared<FakeFetcher>("reg_replace", std::vector<PhaseDefinition>{{"b", {}}});
  Register(first);
  Register(second);
  auto f = Get("reg_replace");
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(f->get(), second.get());
}

TEST(RegisterFetcherPhases, FullNamesDependenciesAndExecutors) {
  Register(std::make_shared<FakeFetcher>(
      "x", std::vector<PhaseDefinition>{{"a", {}}, {"b", {"a"}}}));
  Pipeline p;
  auto names = RegisterFetcherPhases("x", *p.orch, *p.execs, nullptr);
  ASSERT_THAT(names, IsOk());
  EXPECT_EQ(*names, (std::vector<std::string>{"fetch:x:a", "fetch:x:b"}));
  auto b = p.orch->Phase("fetch:x:b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Dependencies, std::vector<std::string>{"fetch:x:a"});
  EXPECT_TRUE(p.orch->Phase("fetch:x:a")->Dependencies.empty());
  EXPECT_NE(p.execs->Get("fetch:x:a"), nullptr);
  EXPECT_NE(p.execs->Get("fetch:x:b"), nullptr);
  // The order is the caller's business.
  EXPECT_EQ(p.orch->Order(), std::vector<std::string>{});

  // A second registration is refused by the phase table.
  EXPECT_THAT(RegisterFetcherPhases("x", *p.orch, *p.execs, nullptr),
              ErrorText("registering phase fetch:x:a: phase fetch:x:a already registered"));
}

TEST(RegisterFetcherPhases, Failures) {
  Register(std::make_shared<FakeFetcher>("empty_fetcher", std::vector<PhaseDefinition>{}));
  Register(std::make_shared<FakeFetcher>(
      "half_fetcher", std::vector<PhaseDefinition>{{"a", {}}, {"b", {"a"}}}, "b"));
  Pipeline p;

  EXPECT_THAT(RegisterFetcherPhases("youtube_downloader", *p.orch, *p.execs, nullptr),
              ErrorText("fetcher not found: youtube_downloader"));
  EXPECT_THAT(RegisterFetcherPhases("empty_fetcher", *p.orch, *p.execs, nullptr),
              ErrorText("fetcher empty_fetcher has no phases"));

  auto half = RegisterFetcherPhases("half_fetcher", *p.orch, *p.execs, nullptr);
  EXPECT_THAT(half, ErrorText("getting executor for b: boom b"));
  // Nothing is undone: a stays with its executor, b stays registered without one.
  EXPECT_TRUE(p.orch->Phase("fetch:half_fetcher:a").has_value());
  EXPECT_NE(p.execs->Get("fetch:half_fetcher:a"), nullptr);
  EXPECT_TRUE(p.orch->Phase("fetch:half_fetcher:b").has_value());
  EXPECT_EQ(p.execs->Get("fetch:half_fetcher:b"), nullptr);
}

TEST(RegisterFetcherPhases, NamesWithColonsAreUsedUnchanged) {
  Register(std::make_shared<FakeFetcher>("a:b", std::vector<PhaseDefinition>{{"c:d", {}}}));
  Pipeline p;
  auto names = RegisterFetcherPhases("a:b", *p.orch, *p.execs, nullptr);
  ASSERT_THAT(names, IsOk());
  EXPECT_EQ(*names, std::vector<std::string>{"fetch:a:b:c:d"});
}

}  // namespace
}  // namespace fetcher

// Two Apps on one PostgreSQL database, each with the pipeline the server builds, stand for two
// nodes: a link routed on one advances on the other, and advances of one link made through both
// never run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/fetched_file/ormund/store.h"
#include "internal/link/model.h"
#include "internal/link/ormund/setup.h"
#include "tests/internal/link/ormund/pipeline_db.h"
#include "tests/testing/matchers.h"
#include "tests/testing/origin_server.h"
#include "tests/testing/postgres.h"

namespace links::host {
namespace {

using testing_util::IsOk;
using testing_util::OriginServer;
using testing_util::PostgresTestDb;
using namespace std::chrono_literals;

class LinkNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << PostgresTestDb::kSkipMessage;
    pg_ = std::make_unique<PostgresTestDb>();
    ASSERT_EQ(pg_->error(), "");
    a_ = std::make_unique<testing_util::PipelineDB>(true, pg_->url());
    b_ = std::make_unique<testing_util::PipelineDB>(true, pg_->url());
    pa_ = links::host::Setup(*a_->app);
    pb_ = links::host::Setup(*b_->app);
  }
  void TearDown() override {
    pa_ = {};
    pb_ = {};
    b_.reset();
    a_.reset();
  }

  static const Link& asLink(const processor::RecordPtr& r) { return *dynamic_cast<Link*>(r.get()); }

  std::unique_ptr<PostgresTestDb> pg_;
  std::unique_ptr<testing_util::PipelineDB> a_, b_;
  Pipeline pa_, pb_;
};

TEST_F(LinkNodesTest, ALinkRoutedOnOneNodeCompletesOnTheOther) {
  OriginServer origin([](const OriginServer::Request&) { return OriginServer::Reply(200, "<p>page</p>"); });
  a_->AddRoute("*", "direct_access");
  std::string id = a_->AddLink(origin.URL("/a"));
  ASSERT_THAT(pa_.API->Advance(id), IsOk());
  auto done = pb_.API->Advance(id);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(asLink(*done).Status, "completed");
  EXPECT_EQ(asLink(*done).GetCompletedPhases(),
            (std::vector<std::string>{"route_fetcher", "fetch:direct_access:fetch"}));
  EXPECT_EQ(fetched_file::host::Store(*a_->app).GetByLink(id)->size(), 1u);
}

TEST_F(LinkNodesTest, AdvancesOfOneLinkThroughTwoNodesNeverOverlap) {
  std::atomic<int> inFlight{0}, most{0};
  OriginServer origin([&](const OriginServer::Request&) {
    int now = ++inFlight;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(50ms);
    --inFlight;
    return OriginServer::Reply(200, "<p>slow</p>");
  });
  a_->AddRoute("*", "direct_access");
  std::string id = a_->AddLink(origin.URL("/slow"));

  // Each advance either routes or fetches: eight of them walk the link four times round.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      Pipeline& p = t % 2 ? pb_ : pa_;
      for (int i = 0; i < 2; ++i) {
        if (!p.API->Advance(id).ok()) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most.load(), 1) << "two fetches of the link ran at once";
  EXPECT_EQ(fetched_file::host::Store(*a_->app).GetByLink(id)->size(), 4u);
  auto link = pa_.Orchestrator->Get(id);
  ASSERT_THAT(link, IsOk());
  // Eight phases ran, each once, one after the other (a walk after the first ends "processing").
  EXPECT_EQ(asLink(*link).GetCompletedPhases().size(), 8u);
  EXPECT_FALSE(asLink(*link).CurrentPhase);
}

}  // namespace
}  // namespace links::host

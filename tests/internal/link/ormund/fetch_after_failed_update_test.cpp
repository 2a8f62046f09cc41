// A fetch keeps its page even when the link's update after it fails (what a node that dies between
// the two leaves), on both engines: the link is still to be fetched, and the next advance fetches
// the page again, one fetched_files record and one stored file per fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "internal/fetched_file/ormund/store.h"
#include "internal/fetcher/direct_access/fetch_policy.h"
#include "internal/link/model.h"
#include "internal/link/ormund/phase_route_fetcher.h"
#include "internal/link/ormund/store.h"
#include "internal/processor/api.h"
#include "tests/internal/link/ormund/pipeline_db.h"
#include "tests/testing/engines.h"
#include "tests/testing/matchers.h"
#include "tests/testing/origin_server.h"

namespace links::host {
namespace {

namespace fs = std::filesystem;
using testing_util::ErrorText;
using testing_util::IsOk;
using testing_util::OriginServer;

constexpr char kFetchPhase[] = "fetch:direct_access:fetch";

// The link store, whose first save of a link that has just completed the fetch phase fails.
class CutOffStore : public Store {
 public:
  using Store::Store;
  ormund::Error Save(processor::Record& record) override {
    auto done = record.GetCompletedPhases();
    if (std::count(done.begin(), done.end(), kFetchPhase) > 0 && !cut_.exchange(true)) {
      return ormund::Error::New("the node went away");
    }
    return Store::Save(record);
  }

 private:
  std::atomic<bool> cut_{false};
};

class FetchAfterFailedUpdate : public testing::TestWithParam<ormund::db::Engine> {
 protected:
  void SetUp() override {
    if (data_.Skip()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
    ASSERT_EQ(data_.Error(), "");
    db_ = std::make_unique<testing_util::PipelineDB>(true, data_.Url());
    // The default fetch settings (an earlier test's pipeline may have left its app's behind).
    fetcher::direct_access::SetPolicySource(nullptr);
  }

  // Regular files under the fetched files' storage folder.
  size_t storedFiles() {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(db_->app->StorageDir() + "/hxc_2970227609", ec), end; !ec && it != end;
         it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }

  testing_util::EngineData data_{GetParam()};
  std::unique_ptr<testing_util::PipelineDB> db_;
};

INSTANTIATE_TEST_SUITE_P(Engines, FetchAfterFailedUpdate, testing_util::kBothEngines, testing_util::EngineName);

TEST_P(FetchAfterFailedUpdate, EveryFetchKeepsItsPageEvenWhenTheLinksUpdateFails) {
  std::atomic<int> fetches{0};
  OriginServer origin([&](const OriginServer::Request&) {
    ++fetches;
    return OriginServer::Reply(200, "<p>the page</p>");
  });
  auto orch = processor::New(std::make_shared<CutOffStore>(*db_->app));
  auto execs = processor::NewExecutorRegistry();
  RegisterRouteFetcherPhase(*orch, *execs, *db_->app);
  ASSERT_THAT(orch->SetOrder({kRouteFetcherPhase}), IsOk());
  auto api = processor::NewAPI(orch, execs);
  fetched_file::host::Store files(*db_->app);

  db_->AddRoute("*", "direct_access");
  const std::string id = db_->AddLink(origin.URL("/page"));
  ASSERT_THAT(api->Advance(id), IsOk());  // routed

  EXPECT_THAT(api->Advance(id), ErrorText("the node went away"));
  EXPECT_EQ(fetches.load(), 1);
  auto first = files.GetByLink(id);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->size(), 1u) << "the fetch's page stays";
  EXPECT_EQ(storedFiles(), 1u);
  auto link = orch->Get(id);
  ASSERT_THAT(link, IsOk());
  EXPECT_EQ((*link)->GetCurrentPhase(), kFetchPhase) << "still to be fetched";

  auto done = api->Advance(id);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ((*done)->GetStatus(), "completed");
  EXPECT_EQ(fetches.load(), 2);
  auto both = files.GetByLink(id);
  ASSERT_THAT(both, IsOk());
  ASSERT_EQ(both->size(), 2u) << "one record per fetch";
  const std::string primary = (*(*done)->GetPhaseResults())["primary_id"];
  EXPECT_NE(primary, first->front().ID) << "the results name the second fetch's page";
  EXPECT_TRUE(primary == (*both)[0].ID || primary == (*both)[1].ID);
  EXPECT_EQ(storedFiles(), 2u);
}

}  // namespace
}  // namespace links::host

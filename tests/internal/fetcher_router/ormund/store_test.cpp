/*
 * Tests the fetcher route store's lookup by domain over a temporary pipeline database. An exact,
 * case-sensitive domain match wins, and a "*" route catches every other domain. With neither, the
 * store returns the SQL no-rows error. A route's stored configuration comes back only when it
 * parses to a JSON object, with its numbers as floats, and a database built without collections
 * reports no rows rather than a different error.
 */
#include "internal/fetcher_router/ormund/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/internal/link/ormund/pipeline_db.h"
#include "tests/testing/matchers.h"

namespace fetcher_router::host {
namespace {

using testing_util::ErrorText;
using testing_util::IsOk;

TEST(FetcherRouteStore, ExactDomainThenCatchAll) {
  testing_util::PipelineDB db;
  Store store(*db.app);
  std::string hostA = db.AddRoute("host-a", "direct_access");
  // Before any catch-all exists, an unknown domain fails with the no-rows error instead of
  // returning an empty route.
  EXPECT_THAT(store.GetByDomain("host-b"), ErrorText("sql: no rows in result set"));

  std::string all = db.AddRoute("*", "direct_access");
  // This route has a capitalised domain and a different fetcher, so the "host-c" case shows that
  // matching is exact: a case-insensitive match would return youtube_downloader there.
  db.AddRoute("Host-C", "youtube_downloader");
  struct Case {
    std::string domain, id, wantDomain;
  } cases[] = {
      {"host-a", hostA, "host-a"},
      {"host-b", all, "*"},
      {"host-c", all, "*"},  // compared exactly: the route for Host-C does not match
      {"", all, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    // A domain without its own row, the empty string included, falls back to the "*" route, so
    // Domain reads "*" rather than the domain asked for.
    auto route = store.GetByDomain(c.domain);
    ASSERT_THAT(route, IsOk());
    EXPECT_EQ(route->ID, c.id);
    EXPECT_EQ(route->Domain, c.wantDomain);
    EXPECT_EQ(route->Fetcher, "direct_access");
    // Created must be read back set from the stored row, not left at the zero time.
    EXPECT_FALSE(route->Created.IsZero());
  }

  // A route whose domain is the empty string is now the exact match for "" and wins over "*". Its
  // empty fetcher name comes back as it was stored.
  std::string empty = db.AddRoute("", "");
  auto route = store.GetByDomain("");
  ASSERT_THAT(route, IsOk());
  EXPECT_EQ(route->ID, empty);
  EXPECT_EQ(route->Fetcher, "");
}

TEST(FetcherRouteStore, ConfigOnlyWhenAnObject) {
  testing_util::PipelineDB db;
  Store store(*db.app);
  struct Case {
    std::string domain;
    std::optional<std::string> stored;
    std::optional<nlohmann::json> want;
  } cases[] = {
      {"object", R"({"retries":3,"nested":{"a":[1,"x"]}})",
       nlohmann::json{{"retries", 3.0}, {"nested", {{"a", {1.0, "x"}}}}}},
      {"empty-object", "{}", nlohmann::json::object()},
      {"array", "[1,2]", std::nullopt},
      {"text", "plain text", std::nullopt},
      {"quoted", R"("{\"a\":1}")", std::nullopt},
      {"null", "null", std::nullopt},
      {"number", "3", std::nullopt},
      {"nothing", std::nullopt, std::nullopt},
  };
  // Every route is added before any lookup, so each lookup has to pick its own domain's row out of
  // eight.
  for (const auto& c : cases) db.AddRoute(c.domain, "direct_access", c.stored);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto route = store.GetByDomain(c.domain);
    ASSERT_THAT(route, IsOk());
    // Only the two object cases yield a configuration. An array, plain text, a JSON string holding
    // an object, null, a number and an absent value all yield none.
    ASSERT_EQ(route->FetcherConfig.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*route->FetcherConfig, *c.want);
    }
  }
  // The integer 3 in the stored text comes back as a float number, which is why the expected
  // object above uses 3.0.
  auto retries = store.GetByDomain("object")->FetcherConfig->at("retries");
  EXPECT_TRUE(retries.is_number_float());
}

TEST(FetcherRouteStore, MissingCollectionIsNoRows) {
  // Passing false builds the app without the collections, and a lookup then fails with the same
  // no-rows text as an empty table.
  testing_util::PipelineDB db(/*withCollections=*/false);
  Store store(*db.app);
  EXPECT_THAT(store.GetByDomain("host"), ErrorText("sql: no rows in result set"));
}

}  // namespace
}  // namespace fetcher_router::host

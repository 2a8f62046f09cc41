/*
 * Checks the migration Runner against a freshly bootstrapped App whose data database is SQLite,
 * using fixture helpers that read the _migrations history (file, applied time in microseconds) and
 * sqlite_master. Migrations are registered in a MigrationsList under a file name; Up applies the
 * ones without a history row in name order inside one transaction; Down reverts by newest applied
 * time; LastApplied and RemoveMissingAppliedMigrations only consider names in the list. Later
 * tests cover the system migrations, several nodes migrating one PostgreSQL database at the same
 * time, and how names are taken from source file paths.
 */
#include "ormund/migrations/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/migrations/registry.h"
#include "ormund/records/collection.h"
#include "ormund/records/store.h"
#include "tests/testing/matchers.h"
#include "tests/testing/postgres.h"
#include "tests/testing/temp_dir.h"

namespace ormund::migrations {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_util::ErrorIs;
using testing_util::ErrorText;
using testing_util::IsOk;

class RunnerTest : public testing::Test {
 protected:
  // Each test gets its own data directory inside a temporary directory, so the history table and
  // the collections begin empty.
  void SetUp() override {
    core::AppConfig cfg;
    cfg.dataDir = dir_.Join("hx_data");
    app_ = std::make_unique<core::App>(cfg);
    ASSERT_THAT(app_->Bootstrap(), IsOk());
  }

  // Runs raw SQL in a write transaction, used to plant history rows that the runner did not
  // create.
  Error exec(const std::string& sql) {
    return app_->DataDB().Write([&](db::Tx& tx) { return tx.conn().ExecScript(sql); });
  }

  // Uses sqlite_master and so only works on the SQLite data database; a failed query is recorded
  // as a test failure and reads as "no table".
  bool tableExists(const std::string& name) {
    bool found = false;
    EXPECT_THAT(app_->DataDB().Read([&](db::Conn& c) -> Error {
      auto st = c.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
      if (!st.ok()) return st.error();
      st->BindText(1, name);
      auto row = st->Step();
      if (!row.ok()) return row.error();
      found = *row;
      return Error();
    }),
                IsOk());
    return found;
  }

  // file -> applied, in file order.
  std::vector<std::pair<std::string, int64_t>> history() {
    std::vector<std::pair<std::string, int64_t>> rows;
    EXPECT_THAT(app_->DataDB().Read([&](db::Conn& c) -> Error {
      auto st = c.Prepare("SELECT file, applied FROM _migrations ORDER BY file");
      if (!st.ok()) return st.error();
      for (;;) {
        auto row = st->Step();
        if (!row.ok()) return row.error();
        if (!*row) break;
        rows.emplace_back(std::string(st->ColumnText(0)), st->ColumnInt(1));
      }
      return Error();
    }),
                IsOk());
    return rows;
  }

  std::vector<std::string> historyNames() {
    std::vector<std::string> names;
    for (auto& [f, _] : history()) names.push_back(f);
    return names;
  }

  // Builds an up or down step that runs SQL. The outer lambda keeps its own copy of text; the
  // inner one refers to that copy, which lives as long as the Step.
  Step sql(std::string text) {
    return [this, text](core::App& app) {
      return app.DataDB().Write([&](db::Tx& tx) { return tx.conn().ExecScript(text); });
    };
  }

  testing_util::TempDir dir_;
  std::unique_ptr<core::App> app_;
};

TEST_F(RunnerTest, UpAppliesPendingInNameOrderWithIncreasingTimes) {
  MigrationsList list;
  std::vector<std::string> order;
  auto note = [&](std::string name) {
    return [&order, name](core::App&) {
      order.push_back(name);
      return Error();
    };
  };
  // Registered out of order on purpose: Up must sort by name, not by registration.
  list.Register(note("b"), nullptr, "2_b.cpp");
  list.Register(note("a"), nullptr, "1_a.cpp");
  list.Register(nullptr, nullptr, "3_no_steps.cpp");  // only gets its row
  Runner r(*app_, list);

  auto applied = r.Up();
  ASSERT_THAT(applied, IsOk());
  EXPECT_THAT(*applied, ElementsAre("1_a.cpp", "2_b.cpp", "3_no_steps.cpp"));
  EXPECT_THAT(order, ElementsAre("a", "b"));
  auto rows = history();
  ASSERT_EQ(rows.size(), 3u);
  // Applied times are in microseconds, hence more than 1.6e9 seconds × 10^6, and strictly increase
  // within one run so that newest-first ordering is well defined.
  EXPECT_GT(rows[0].second, int64_t{1600000000} * 1000000);  // microseconds
  EXPECT_LT(rows[0].second, rows[1].second);
  EXPECT_LT(rows[1].second, rows[2].second);

  // A second run finds a row for every name and neither applies nor runs anything.
  auto again = r.Up();
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(*again, IsEmpty());
  EXPECT_THAT(order, ElementsAre("a", "b"));
}

// Pending means "no history row", not "after the newest applied one": 1_a sorts before the
// recorded 2_b and is still applied.
TEST_F(RunnerTest, UpAppliesOnlyMissingOnesEvenWhenTheySortFirst) {
  ASSERT_THAT(Runner(*app_, {}).InitHistoryTable(), IsOk());
  ASSERT_THAT(exec("INSERT INTO _migrations VALUES ('2_b.cpp', 1700000000000000)"), IsOk());
  MigrationsList list;
  int runs = 0;
  auto count = [&](core::App&) {
    ++runs;
    return Error();
  };
  list.Register(count, nullptr, "1_a.cpp");
  list.Register(count, nullptr, "2_b.cpp");
  list.Register(count, nullptr, "3_c.cpp");
  auto applied = Runner(*app_, list).Up();
  ASSERT_THAT(applied, IsOk());
  EXPECT_THAT(*applied, ElementsAre("1_a.cpp", "3_c.cpp"));
  EXPECT_EQ(runs, 2);
}

// All migrations of one Up run share one transaction, so the failure at 3_fails undoes 1_table's
// table and 2_collection's collection, including the cached copy, and records no history; 4_never
// is never reached. The error names the failing file followed by its own error.
TEST_F(RunnerTest, FailingStepRollsBackTheWholeRun) {
  MigrationsList list;
  list.Register(sql("CREATE TABLE t1 (x TEXT)"), nullptr, "1_table.cpp");
  list.Register(
      [](core::App& app) {
        auto c = records::Collection::FromJSON(R"({"name":"things","type":"base"})");
        if (!c.ok()) return c.error();
        return app.Records().SaveCollection(*c);
      },
      nullptr, "2_collection.cpp");
  list.Register([](core::App&) { return Error::New("boom"); }, nullptr, "3_fails.cpp");
  list.Register(sql("CREATE TABLE t4 (x TEXT)"), nullptr, "4_never.cpp");

  auto applied = Runner(*app_, list).Up();
  EXPECT_THAT(applied, ErrorText("Failed to apply migration 3_fails.cpp: boom"));
  EXPECT_THAT(historyNames(), IsEmpty());
  EXPECT_FALSE(tableExists("t1"));
  EXPECT_FALSE(tableExists("things"));
  EXPECT_FALSE(tableExists("t4"));
  EXPECT_THAT(app_->Records().FindCollection("things"), ErrorIs(db::ErrNoRows));
  EXPECT_THAT(app_->Records().FindCachedCollection("things"), ErrorIs(db::ErrNoRows));

  // The next run tries the same again; with the failure gone everything applies.
  MigrationsList fixed;
  // 2_collection is left out of this list, so only the two listed files are applied.
  fixed.Register(sql("CREATE TABLE t1 (x TEXT)"), nullptr, "1_table.cpp");
  fixed.Register(nullptr, nullptr, "3_fails.cpp");
  auto retry = Runner(*app_, fixed).Up();
  ASSERT_THAT(retry, IsOk());
  EXPECT_THAT(*retry, ElementsAre("1_table.cpp", "3_fails.cpp"));
  EXPECT_TRUE(tableExists("t1"));
}

// Applied values under 10^12 are treated as seconds: 1700000001 compares as 1700000001000000,
// which is newer than 2_micros. The tie between the two 3_same rows is broken by name, descending.
// 9_unknown is newest but not in the list, so it never appears.
TEST_F(RunnerTest, LastAppliedIsNewestFirstWithSecondsAndMicrosecondsAlike) {
  ASSERT_THAT(Runner(*app_, {}).InitHistoryTable(), IsOk());
  ASSERT_THAT(exec("INSERT INTO _migrations VALUES "
                   "('1_seconds.cpp', 1700000001),"           // 1700000001000000 as a key
                   "('2_micros.cpp', 1700000000500000),"
                   "('3_same_a.cpp', 1700000002000000),"
                   "('3_same_b.cpp', 1700000002000000),"
                   "('9_unknown.cpp', 1800000000000000)"),
              IsOk());
  MigrationsList list;
  for (const char* n : {"1_seconds.cpp", "2_micros.cpp", "3_same_a.cpp", "3_same_b.cpp"}) {
    list.Register(nullptr, nullptr, n);
  }
  Runner r(*app_, list);
  auto all = r.LastApplied(10);
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(*all, ElementsAre("3_same_b.cpp", "3_same_a.cpp", "1_seconds.cpp", "2_micros.cpp"));
  auto two = r.LastApplied(2);
  ASSERT_THAT(two, IsOk());
  EXPECT_THAT(*two, ElementsAre("3_same_b.cpp", "3_same_a.cpp"));
  auto none = r.LastApplied(0);
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
}

// Down(2) takes the two newest. 4_d has no down step, so only its history row goes and table d
// stays; that is why its up step says IF NOT EXISTS, so that reapplying it does not fail.
TEST_F(RunnerTest, DownRevertsNewestFirstAndRollsBackOnFailure) {
  MigrationsList list;
  list.Register(sql("CREATE TABLE a (x)"), sql("DROP TABLE a"), "1_a.cpp");
  list.Register(sql("CREATE TABLE b (x)"), [](core::App&) { return Error::New("stuck"); }, "2_b.cpp");
  list.Register(sql("CREATE TABLE c (x)"), sql("DROP TABLE c"), "3_c.cpp");
  list.Register(sql("CREATE TABLE IF NOT EXISTS d (x)"), nullptr, "4_d.cpp");  // no down step
  Runner r(*app_, list);
  ASSERT_THAT(r.Up(), IsOk());

  auto reverted = r.Down(2);
  ASSERT_THAT(reverted, IsOk());
  EXPECT_THAT(*reverted, ElementsAre("4_d.cpp", "3_c.cpp"));
  EXPECT_TRUE(tableExists("d"));
  EXPECT_FALSE(tableExists("c"));
  EXPECT_THAT(historyNames(), ElementsAre("1_a.cpp", "2_b.cpp"));

  // 2_b's down step fails: nothing of this run stays reverted, 1_a included.
  EXPECT_THAT(r.Down(5), ErrorText("Failed to revert migration 2_b.cpp: stuck"));
  // Table a still exists: 1_a would have been reverted after 2_b, but the whole Down run was
  // rolled back.
  EXPECT_TRUE(tableExists("a"));
  EXPECT_THAT(historyNames(), ElementsAre("1_a.cpp", "2_b.cpp"));

  // Applying again brings back only what was reverted.
  auto reapplied = r.Up();
  ASSERT_THAT(reapplied, IsOk());
  EXPECT_THAT(*reapplied, ElementsAre("3_c.cpp", "4_d.cpp"));
}

// Rows for files not in the list get the small applied values 1 and 2, which would compare as
// seconds.
TEST_F(RunnerTest, HistorySyncDeletesOnlyUnknownRows) {
  MigrationsList list;
  list.Register(nullptr, nullptr, "1_known.cpp");
  Runner r(*app_, list);
  ASSERT_THAT(r.Up(), IsOk());
  ASSERT_THAT(exec("INSERT INTO _migrations VALUES ('0_gone.cpp', 1), ('5_gone.cpp', 2)"), IsOk());

  // Unknown rows are neither applied nor reverted...
  auto last = r.LastApplied(10);
  ASSERT_THAT(last, IsOk());
  EXPECT_THAT(*last, ElementsAre("1_known.cpp"));
  // ...until history sync removes them.
  ASSERT_THAT(r.RemoveMissingAppliedMigrations(), IsOk());
  EXPECT_THAT(historyNames(), ElementsAre("1_known.cpp"));

  // With an empty list every history row is unknown, so all of them are removed.
  ASSERT_THAT(Runner(*app_, {}).RemoveMissingAppliedMigrations(), IsOk());
  EXPECT_THAT(historyNames(), IsEmpty());
}

// A migration built directly as a Migration can carry a reapplyCondition: once applied it runs
// again on every Up while the condition returns true, without adding a second history row.
TEST_F(RunnerTest, ReapplyConditionRunsAnAppliedHostMigrationAgain) {
  int runs = 0;
  bool again = false;
  MigrationsList list;
  Migration m;
  m.file = "0_host.cpp";
  m.up = [&](core::App&) {
    ++runs;
    return Error();
  };
  m.reapplyCondition = [&](core::App&) { return again; };
  list.Add(m);
  Runner r(*app_, list);
  ASSERT_THAT(r.Up(), IsOk());
  ASSERT_THAT(r.Up(), IsOk());
  EXPECT_EQ(runs, 1);
  again = true;
  auto applied = r.Up();
  ASSERT_THAT(applied, IsOk());
  EXPECT_THAT(*applied, ElementsAre("0_host.cpp"));
  EXPECT_EQ(runs, 2);
  EXPECT_THAT(historyNames(), ElementsAre("0_host.cpp"));
}

TEST_F(RunnerTest, SystemMigrationsMakeTheAccountCollections) {
  // The system migrations create _superusers as a system auth collection with no list rule, and
  // users with an empty create rule and a view rule limited to the account itself.
  ASSERT_THAT(RunSystemMigrations(*app_), IsOk());
  auto su = app_->Records().FindCachedCollection("_superusers");
  ASSERT_THAT(su, IsOk());
  EXPECT_TRUE((*su)->system);
  EXPECT_EQ((*su)->type, "auth");
  EXPECT_FALSE((*su)->listRule.has_value());
  auto users = app_->Records().FindCachedCollection("users");
  ASSERT_THAT(users, IsOk());
  EXPECT_EQ((*users)->createRule, std::optional<std::string>(""));
  EXPECT_EQ((*users)->viewRule, std::optional<std::string>("id = @request.auth.id"));
  // Every host name sorts before any program name (a Unix time).
  for (const auto& name : SystemMigrations().Names()) EXPECT_LT(name, "1000000000_");
  // A second run applies nothing.
  auto applied = Runner(*app_, SystemMigrations()).Up();
  ASSERT_THAT(applied, IsOk());
  EXPECT_THAT(*applied, IsEmpty());
}

// Nodes sharing one PostgreSQL database start at the same time on an empty database: each
// bootstraps (helper functions, host tables, the host's migrations) and then runs the same
// program migrations. All of them succeed, and every migration runs and is recorded once.
TEST(SharedDatabaseTest, NodesStartingTogetherApplyEachMigrationOnce) {
  // Skips when no PostgreSQL server is configured for tests.
  if (testing_util::PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  testing_util::PostgresTestDb pg;
  ASSERT_EQ(pg.error(), "");
  testing_util::TempDir dir;

  std::atomic<int> ranA{0}, ranB{0};
  // The list starts with the system migrations, which each node has already run, so Up has to find
  // them recorded and apply only the two program migrations.
  MigrationsList list = SystemMigrations();
  list.Register(
      [&](core::App& app) -> Error {
        ranA++;
        auto c = records::Collection::FromJSON(R"({"name":"notes","type":"base","fields":[{"name":"id","type":"text","primaryKey":true,"required":true,"system":true,"min":15,"max":15,"pattern":"^[a-z0-9]+$","autogeneratePattern":"[a-z0-9]{15}"},{"name":"title","type":"text"}]})");
        if (!c.ok()) return c.error();
        return app.Records().SaveCollection(*c);
      },
      nullptr, "1700000000_created_notes.cpp");
  list.Register([&](core::App&) -> Error { ranB++; return Error(); }, nullptr, "1700000001_noop.cpp");

  constexpr int kNodes = 3;
  std::vector<Error> errs(kNodes);
  std::vector<std::unique_ptr<core::App>> apps;
  // Each node gets its own data directory but the same database URL, with small pools of open
  // connections.
  for (int i = 0; i < kNodes; ++i) {
    core::AppConfig cfg;
    cfg.dataDir = dir.Join("node" + std::to_string(i));
    cfg.databaseUrl = pg.url();
    cfg.dataMaxOpen = 4;
    cfg.auxMaxOpen = 2;
    apps.push_back(std::make_unique<core::App>(cfg));
  }
  std::vector<std::thread> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.emplace_back([&, i] {
      // An Error tests true when it holds a failure, so each node stops at its first failing phase
      // and records the error.
      if ((errs[i] = apps[i]->Bootstrap())) return;
      if ((errs[i] = RunSystemMigrations(*apps[i]))) return;
      auto applied = Runner(*apps[i], list).Up();
      if (!applied.ok()) errs[i] = applied.error();
    });
  }
  for (auto& t : nodes) t.join();
  for (int i = 0; i < kNodes; ++i) EXPECT_THAT(errs[i], IsOk()) << "node " << i;
  EXPECT_EQ(ranA.load(), 1);
  EXPECT_EQ(ranB.load(), 1);

  // One history row per migration, and the collection made once.
  int64_t rows = 0, distinct = 0, notes = 0;
  ASSERT_THAT(apps[0]->DataDB().Read([&](db::Conn& c) -> Error {
    auto st = c.Prepare("SELECT count(*), count(DISTINCT file), (SELECT count(*) FROM _collections WHERE name = 'notes') FROM _migrations");
    if (!st.ok()) return st.error();
    auto row = st->Step();
    if (!row.ok()) return row.error();
    rows = st->ColumnInt(0);
    distinct = st->ColumnInt(1);
    notes = st->ColumnInt(2);
    return Error();
  }),
              IsOk());
  // One history row per registered name and no duplicates, so the concurrent runs did not record
  // any migration twice.
  EXPECT_EQ(rows, static_cast<int64_t>(list.Size()));
  EXPECT_EQ(distinct, rows);
  EXPECT_EQ(notes, 1);
  // Every node sees the collection another one may have made (after reloading its cache).
  for (auto& app : apps) {
    // Nodes that did not create notes only see it in their cache after a reload.
    ASSERT_THAT(app->Records().ReloadCollections(), IsOk());
    EXPECT_THAT(app->Records().FindCachedCollection("notes"), IsOk());
  }
}

TEST(RegistryTest, NamesComeFromTheSourceFileAndStaySorted) {
  MigrationsList list;
  // Without a name the entry is named after the calling source file, reduced by BaseName to its
  // last path element.
  list.Register(nullptr, nullptr);  // named after this file
  list.Register(nullptr, nullptr, "0_first.cpp");
  list.Register(nullptr, nullptr, "zz_last.cpp");
  EXPECT_THAT(list.Names(), ElementsAre("0_first.cpp", "runner_test.cpp", "zz_last.cpp"));
  EXPECT_EQ(BaseName("/a/b/1764001402_created_links.cpp"), "1764001402_created_links.cpp");
  EXPECT_EQ(BaseName("plain.cpp"), "plain.cpp");
}

}  // namespace
}  // namespace ormund::migrations

// The thirteen migrations and the migrate command on the real binary, on either engine: the
// first serve applies everything in one run, down/up walk the schema history, a failing migration
// leaves nothing of its run behind, and the create / collections / history-sync texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/testing/collections.h"
#include "tests/testing/engines.h"
#include "tests/testing/postgres.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;
using Names = std::vector<std::string>;

// The program's thirteen migrations in the order they are applied and recorded. Each name starts
// with a ten-digit number, so sorting by file name gives the same order. Several tests slice this
// list by index, so index 4 is the fifth migration.
const Names kProgram = {
    "1763991691_created_coolezionefinta.cpp", "1764001203_deleted_coolezionefinta.cpp",
    "1764001402_created_links.cpp",           "1764002148_updated_links.cpp",
    "1764017370_updated_links.cpp",           "1764017980_updated_links.cpp",
    "1764060991_created_fetcher_router.cpp",  "1764061093_updated_fetcher_router.cpp",
    "1764061362_updated_fetcher_router.cpp",  "1764061608_updated_fetcher_router.cpp",
    "1764103379_updated_fetcher_router.cpp",  "1764160262_created_fetched_files.cpp",
    "1764160555_updated_fetched_files.cpp",
};

// Takes the i-th cell of every row in row order. A row shorter than i+1 cells throws out_of_range
// instead of padding.
Names column(const Rows& rows, size_t i = 0) {
  Names out;
  for (const auto& r : rows) out.push_back(r.at(i));
  return out;
}

Names programHistory(const Workspace& ws) {
  // The LIKE '17%' filter keeps only names beginning with 17, as every kProgram name does. The
  // host's three entries, which the first-serve test counts, are left out, so the result can equal
  // kProgram exactly.
  return column(Query(ws.DataDB(), "SELECT file FROM _migrations WHERE file LIKE '17%' ORDER BY file"));
}

Names columns(const Workspace& ws, const std::string& table) {
  // When OpenDataDB gives nothing, this returns an empty list instead of failing. A missing
  // database then looks like a table with no columns. The expectations below show columns in table
  // order, so a column added by a later migration comes last.
  auto db = OpenDataDB(ws);
  return db ? testing_util::TableColumns(*db, table) : Names{};
}

bool tableExists(const Workspace& ws, const std::string& name) {
  // This is false both when the table is absent and when the database cannot be opened. The two
  // cases are not told apart.
  auto db = OpenDataDB(ws);
  return db && testing_util::TableExists(*db, name);
}

// A collection's field definitions as stored (a JSON array of objects).
json fieldsOf(const Workspace& ws, const std::string& collection) {
  // A missing collection gives an empty array, so fields and field see no fields. Parsing runs
  // with exceptions off, so a malformed stored value does not throw here.
  Rows r = Query(ws.DataDB(), "SELECT fields FROM _collections WHERE name = '" + collection + "'");
  return r.empty() ? json::array() : json::parse(r[0][0], nullptr, false);
}

Names fields(const Workspace& ws, const std::string& collection) {
  Names out;
  // A definition without a "name" key contributes an empty string, so the list keeps one entry per
  // stored definition.
  for (const auto& f : fieldsOf(ws, collection)) out.push_back(f.value("name", ""));
  return out;
}

// One field's definition; null when the collection has no such field.
json field(const Workspace& ws, const std::string& collection, const std::string& name) {
  for (const auto& f : fieldsOf(ws, collection)) {
    // With duplicate names, the first definition in stored order wins.
    if (f.value("name", "") == name) return f;
  }
  return nullptr;
}

// The five rules as stored: "<null>" for SQL NULL.
Names rules(const Workspace& ws, const std::string& collection) {
  Rows r = Query(ws.DataDB(), "SELECT listRule, viewRule, createRule, updateRule, deleteRule "
                              "FROM _collections WHERE name = '" + collection + "'");
  // The first row's five cells, in the order selected. A missing collection gives an empty list,
  // so an ElementsAre check fails on size rather than on values.
  return r.empty() ? Names{} : r[0];
}

// The schema after all thirteen migrations. The first serve, the retry after a failed run, and the
// stored-values test all compare against it. It checks each table's real columns, each
// collection's stored field order, the rules, the ids and a few field details.
void expectFinalSchema(const Workspace& ws) {
  EXPECT_THAT(columns(ws, "links"),
              ElementsAre("completed_phases", "created", "current_phase", "error_message", "id",
                          "initial_url", "phase_results", "status", "updated"));
  EXPECT_THAT(columns(ws, "fetcher_router"),
              ElementsAre("created", "fetcher", "id", "updated", "domain", "fetcher_config"));
  EXPECT_THAT(columns(ws, "fetched_files"), ElementsAre("created", "file", "id", "link", "updated"));
  EXPECT_THAT(fields(ws, "links"),
              ElementsAre("id", "initial_url", "status", "current_phase", "completed_phases",
                          "phase_results", "error_message", "created", "updated"));
  EXPECT_THAT(fields(ws, "fetcher_router"),
              ElementsAre("id", "domain", "fetcher", "fetcher_config", "created", "updated"));
  EXPECT_THAT(fields(ws, "fetched_files"), ElementsAre("id", "link", "file", "created", "updated"));
  // Here links ends with every rule as an empty string, while the other two collections store
  // NULL. The check keeps the two apart.
  EXPECT_THAT(rules(ws, "links"), ElementsAre("", "", "", "", ""));
  EXPECT_THAT(rules(ws, "fetcher_router"), ElementsAre("<null>", "<null>", "<null>", "<null>", "<null>"));
  EXPECT_THAT(rules(ws, "fetched_files"), ElementsAre("<null>", "<null>", "<null>", "<null>", "<null>"));
  // Ordered by name, the rows are fetched_files, fetcher_router, links. Each collection must carry
  // the fixed id from testing_util on both engines, which the storage paths in the down test also
  // rely on.
  EXPECT_EQ(Query(ws.DataDB(), "SELECT id, type FROM _collections WHERE name IN "
                               "('links', 'fetcher_router', 'fetched_files') AND NOT system ORDER BY name"),
            (Rows{{testing_util::kFetchedFilesId, "base"}, {testing_util::kFetcherRouterId, "base"},
                  {testing_util::kLinksId, "base"}}));
  // field returns a temporary, so on a missing field [] yields null and the comparison fails
  // instead of throwing. The id must survive migration 4's rename from initial_ulr.
  EXPECT_EQ(field(ws, "links", "initial_url")["id"], "url1622756214");
  EXPECT_EQ(field(ws, "fetcher_router", "domain")["type"], "text");
  EXPECT_EQ(field(ws, "fetcher_router", "fetcher")["values"],
            json({"youtube_downloader", "nytime_searcher", "archive_proxy", "direct_access"}));
  EXPECT_EQ(field(ws, "fetched_files", "link")["cascadeDelete"], true);
  // Column declarations by field type, as the data file keeps them (PostgreSQL's have their own
  // types; what they give a row is checked on both engines by the first-serve test).
  if (!ws.Postgres()) {
    EXPECT_EQ(Query(ws.DataDB(), "SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                 "pragma_table_info('links') WHERE name IN ('id', 'status', 'phase_results') "
                                 "ORDER BY cid"),
              (Rows{{"id", "TEXT", "1", "'r'||lower(hex(randomblob(7)))", "1"},
                    {"phase_results", "JSON", "0", "NULL", "0"},
                    {"status", "TEXT", "1", "''", "0"}}));
  }
  // Migration 2 deletes what migration 1 created. Both the table and its _collections row must be
  // gone.
  EXPECT_FALSE(tableExists(ws, "coolezionefinta"));
  EXPECT_TRUE(Query(ws.DataDB(), "SELECT 1 FROM _collections WHERE name = 'coolezionefinta'").empty());
}

// gtest builds the fixture anew for each test, so every test gets its own Workspace on the engine
// given as the parameter.
class MigrationsTest : public testing::TestWithParam<ormund::db::Engine> {
 protected:
  void SetUp() override {
    // Workspace reports Skipped when the engine's server is not available. The test is then
    // skipped instead of failing.
    if (ws.Skipped()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  }
  Workspace ws{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Engines, MigrationsTest, kE2eEngines, E2eEngineName);

TEST_P(MigrationsTest, FirstServeAppliesEverythingAndTheSecondNothing) {
  {
    // The server lives in its own scope, so the process is stopped and destroyed before the
    // database is read. Start succeeding means the migrations ran before it listened.
    ServerProcess server(ws);
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.Stop(), 0);
  }
  EXPECT_THAT(programHistory(ws), ElementsAreArray(kProgram));
  Rows times = Query(ws.DataDB(), "SELECT applied FROM _migrations ORDER BY file");
  // 13 program entries plus the host's 3 gives 16 rows.
  ASSERT_EQ(times.size(), kProgram.size() + 3);  // the host's three come first
  // Applied stamps strictly increase in file order, so each migration got its own, later stamp
  // even within one run.
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_LT(std::stoll(times[i - 1][0]), std::stoll(times[i][0])) << i;
  }
  // Seconds today are about 1.7e9 and milliseconds about 1.7e12, both below 1e15. Only a
  // microsecond stamp passes.
  EXPECT_GT(std::stoll(times[0][0]), 1000000000000000LL);  // microseconds
  expectFinalSchema(ws);
  // What the column declarations give a row written with no values: a generated id (the primary
  // key), "" for text and NULL for JSON; a text column takes no NULL.
  ASSERT_EQ(Exec(ws.DataDB(), "INSERT INTO links (initial_url) VALUES ('https://d.example/')"), "");
  Rows row = Query(ws.DataDB(), "SELECT id, status, phase_results FROM links");
  ASSERT_EQ(row.size(), 1u);
  // 7 random bytes give 14 hex digits, so "r" plus 14 characters matches the SQLite default seen
  // in expectFinalSchema. PostgreSQL's default must produce the same shape.
  EXPECT_THAT(row[0][0], testing::MatchesRegex("r[0-9a-f]{14}"));
  EXPECT_EQ(row[0][1], "");
  EXPECT_EQ(row[0][2], "<null>");
  // Reusing the generated id must fail on the primary key. Exec returns an empty string only on
  // success.
  EXPECT_NE(Exec(ws.DataDB(), "INSERT INTO links (id) VALUES ('" + row[0][0] + "')"), "");
  EXPECT_NE(Exec(ws.DataDB(), "INSERT INTO links (status) VALUES (NULL)"), "");
  // Leaves links empty again before the second serve.
  ASSERT_EQ(Exec(ws.DataDB(), "DELETE FROM links"), "");

  {
    ServerProcess server(ws);
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.Stop(), 0);
  }
  // The second serve must leave every applied stamp unchanged, which shows nothing was reapplied
  // or rewritten.
  EXPECT_EQ(Query(ws.DataDB(), "SELECT applied FROM _migrations ORDER BY file"), times);
  CommandResult up = ws.Run({"migrate", "up"});
  EXPECT_EQ(up.exitCode, 0);
  EXPECT_EQ(up.out, "No new migrations to apply.\n");
  // migrate with no subcommand behaves like migrate up.
  CommandResult bare = ws.Run({"migrate"});
  EXPECT_EQ(bare.out, "No new migrations to apply.\n");
}

// n is printed as given, so the unparsable count case in DownAnswersAndCounts expects the prompt
// with 0.
std::string revertPrompt(int n) {
  return "? Do you really want to revert the last " + std::to_string(n) +
         " applied migration(s)? (y/N) ";
}

TEST_P(MigrationsTest, DownAndUpWalkTheSchemaHistory) {
  CommandResult first = ws.Run({"migrate", "up"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string applied;
  // One line per migration, in list order, with nothing else on stdout.
  for (const auto& n : kProgram) applied += "Applied " + n + "\n";
  EXPECT_EQ(first.out, applied);

  // down: only the last one; the cascade flag goes, the table stays.
  CommandResult down = ws.Run({"migrate", "down"}, "y\n");
  ASSERT_EQ(down.exitCode, 0) << down.err;
  // The output starts with an empty line, then the migrations to revert (newest first), then the
  // prompt, then one Reverted line each.
  EXPECT_EQ(down.out, "\n1764160555_updated_fetched_files.cpp\n" + revertPrompt(1) +
                          "Reverted 1764160555_updated_fetched_files.cpp\n");
  // Reverting migration 13 sets the link field's cascadeDelete back to false.
  EXPECT_EQ(field(ws, "fetched_files", "link")["cascadeDelete"], false);
  EXPECT_THAT(columns(ws, "fetched_files"), ElementsAre("created", "file", "id", "link", "updated"));
  EXPECT_THAT(programHistory(ws), ElementsAreArray(Names(kProgram.begin(), kProgram.end() - 1)));
  CommandResult up = ws.Run({"migrate", "up"});
  EXPECT_EQ(up.out, "Applied 1764160555_updated_fetched_files.cpp\n");

  // down 2: the table fetched_files goes, with its stored files.
  fs::create_directories(ws.DataDir() + "/storage/" + testing_util::kFetchedFilesId + "/abc/");
  std::ofstream(ws.DataDir() + "/storage/" + testing_util::kFetchedFilesId + "/abc/page_x.html") << "<p>x</p>";
  CommandResult down2 = ws.Run({"migrate", "down", "2"}, "y\n");
  ASSERT_EQ(down2.exitCode, 0) << down2.err;
  EXPECT_EQ(down2.out,
            "\n1764160555_updated_fetched_files.cpp\n1764160262_created_fetched_files.cpp\n" +
                revertPrompt(2) +
                "Reverted 1764160555_updated_fetched_files.cpp\n"
                "Reverted 1764160262_created_fetched_files.cpp\n");
  EXPECT_FALSE(tableExists(ws, "fetched_files"));
  EXPECT_FALSE(fs::exists(ws.DataDir() + "/storage/" + testing_util::kFetchedFilesId));
  // The next step needs all thirteen applied again.
  ASSERT_EQ(ws.Run({"migrate", "up"}).exitCode, 0);

  // down 9: 13 back to 5; links gets an empty final_url at the end and closed rules.
  CommandResult down9 = ws.Run({"migrate", "down", "9"}, "y\n");
  ASSERT_EQ(down9.exitCode, 0) << down9.err;
  std::string reverted;
  // The condition i-- > 4 tests before it decrements, so the body sees i = 12 down to 4. That is
  // nine names, newest first, matching the Reverted order.
  for (size_t i = kProgram.size(); i-- > 4;) reverted += "Reverted " + kProgram[i] + "\n";
  // Only the tail is checked; the list of names printed before the prompt is not.
  EXPECT_THAT(down9.out, testing::EndsWith(revertPrompt(9) + reverted));
  EXPECT_THAT(programHistory(ws), ElementsAreArray(Names(kProgram.begin(), kProgram.begin() + 4)));
  // Reverting migration 5 brings final_url back as the last column, after the columns that already
  // existed.
  EXPECT_THAT(columns(ws, "links"),
              ElementsAre("completed_phases", "created", "current_phase", "error_message", "id",
                          "initial_url", "phase_results", "status", "updated", "final_url"));
  EXPECT_THAT(fields(ws, "links"),
              ElementsAre("id", "initial_url", "final_url", "status", "current_phase",
                          "completed_phases", "phase_results", "error_message", "created", "updated"));
  EXPECT_THAT(rules(ws, "links"), ElementsAre("<null>", "<null>", "<null>", "<null>", "<null>"));
  EXPECT_FALSE(tableExists(ws, "fetcher_router"));
  EXPECT_FALSE(tableExists(ws, "fetched_files"));

  CommandResult back = ws.Run({"migrate", "up"});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  std::string reapplied;
  // Indices 4 through 12, the nine that were reverted, are applied again in order.
  for (size_t i = 4; i < kProgram.size(); ++i) reapplied += "Applied " + kProgram[i] + "\n";
  EXPECT_EQ(back.out, reapplied);
  // Back at the final schema, except that final_url was dropped and links kept its rows' order.
  EXPECT_THAT(fields(ws, "links"),
              ElementsAre("id", "initial_url", "status", "current_phase", "completed_phases",
                          "phase_results", "error_message", "created", "updated"));
  // Reapplying restores the empty-string rules that migration history reverted to NULL.
  EXPECT_THAT(rules(ws, "links"), ElementsAre("", "", "", "", ""));
  EXPECT_THAT(columns(ws, "fetcher_router"),
              ElementsAre("created", "fetcher", "id", "updated", "domain", "fetcher_config"));
}

// The migrate and superuser commands on either engine: history, a table made and dropped by the
// program's migrations, the history-sync command and the accounts, all in the one database.
class MigrateCommands : public testing::TestWithParam<ormund::db::Engine> {
 protected:
  // A shorthand for tableExists on this fixture's workspace.
  bool exists(const std::string& table) { return tableExists(ws, table); }
  Workspace ws{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Engines, MigrateCommands, kE2eEngines, E2eEngineName);

TEST_P(MigrateCommands, UpDownHistorySyncAndSuperusers) {
  // This fixture has no SetUp, so the skip check runs at the start of the test itself.
  if (ws.Skipped()) GTEST_SKIP() << "no PostgreSQL test server";
  CommandResult first = ws.Run({"migrate", "up"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(programHistory(ws), ElementsAreArray(kProgram));
  EXPECT_TRUE(exists("fetched_files"));

  CommandResult down2 = ws.Run({"migrate", "down", "2"}, "y\n");
  ASSERT_EQ(down2.exitCode, 0) << down2.err;
  // Only the tail is checked; two reverts must name migrations 13 and 12, newest first.
  EXPECT_THAT(down2.out, testing::EndsWith("Reverted 1764160555_updated_fetched_files.cpp\n"
                                           "Reverted 1764160262_created_fetched_files.cpp\n"));
  EXPECT_FALSE(exists("fetched_files"));
  EXPECT_THAT(programHistory(ws), ElementsAreArray(Names(kProgram.begin(), kProgram.end() - 2)));
  CommandResult up = ws.Run({"migrate", "up"});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  // Only the two reverted migrations are applied again, oldest first.
  EXPECT_EQ(up.out, "Applied 1764160262_created_fetched_files.cpp\nApplied 1764160555_updated_fetched_files.cpp\n");
  EXPECT_TRUE(exists("fetched_files"));

  // This history row has no matching migration in the program. history-sync must delete it.
  ASSERT_EQ(Exec(ws.DataDB(), "INSERT INTO _migrations (file, applied) VALUES ('1999999999_gone.cpp', 1)"), "");
  CommandResult sync = ws.Run({"migrate", "history-sync"});
  ASSERT_EQ(sync.exitCode, 0) << sync.err;
  EXPECT_TRUE(Query(ws.DataDB(), "SELECT 1 FROM _migrations WHERE file = '1999999999_gone.cpp'").empty());

  // Upserting the same email twice must leave one account, so the second call updates rather than
  // adds.
  for (const char* pw : {"first-password", "second-password"}) {
    CommandResult su = ws.Run({"superuser", "upsert", "ops@example.com", pw});
    ASSERT_EQ(su.exitCode, 0) << su.err;
  }
  EXPECT_EQ(Query(ws.DataDB(), "SELECT email FROM _superusers"), (Rows{{"ops@example.com"}}));
  CommandResult del = ws.Run({"superuser", "delete", "ops@example.com"});
  ASSERT_EQ(del.exitCode, 0) << del.err;
  EXPECT_TRUE(Query(ws.DataDB(), "SELECT email FROM _superusers").empty());
  // Nothing of it went to data files in the data directory.
  EXPECT_EQ(fs::exists(ws.DataDir() + "/data.db"), !ws.Postgres());
}

TEST_P(MigrationsTest, DownAnswersAndCounts) {
  ASSERT_EQ(ws.Run({"migrate", "up"}).exitCode, 0);
  // outEnd is the expected tail of stdout and historyLeft the program entries expected afterwards.
  // The cases run in order on one workspace, so each must leave all 13 in place for the next.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;
    std::string outEnd;
    size_t historyLeft;
  } cases[] = {
      {"no", {"migrate", "down"}, "n\n", revertPrompt(1) + "The command has been cancelled\n", 13},
      {"default no", {"migrate", "down", "3"}, "\n", revertPrompt(3) + "The command has been cancelled\n", 13},
      {"end of input", {"migrate", "down"}, "", revertPrompt(1) + "\nThe command has been cancelled\n", 13},
      {"asked again", {"migrate", "down"}, "maybe\nno\n",
       revertPrompt(1) + "Sorry, your reply was invalid: \"maybe\" is not a valid answer, please try again.\n" +
           revertPrompt(1) + "The command has been cancelled\n",
       13},
      {"not a number", {"migrate", "down", "abc"}, "y\n",
       "\n" + revertPrompt(0) + "No migrations to revert.\n", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = ws.Run(c.args, c.stdinText);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, testing::EndsWith(c.outEnd));
    EXPECT_EQ(programHistory(ws).size(), c.historyLeft);
  }
}

TEST_P(MigrationsTest, FailingMigrationLeavesNothingOfItsRun) {
  // Run with no arguments must exit 0.
  ASSERT_EQ(ws.Run({}).exitCode, 0);  // data files and the host's migrations only
  // A table in the way of migration 7 (created outside the record store).
  ASSERT_EQ(Exec(ws.DataDB(), "CREATE TABLE fetcher_router (x TEXT)"), "");

  CommandResult up = ws.Run({"migrate", "up"});
  EXPECT_EQ(up.exitCode, 1);
  EXPECT_THAT(up.err, StartsWith("Error: Failed to apply migration 1764060991_created_fetcher_router.cpp: "));
  // Stdout is empty, not even Applied lines for 1 to 6. With the history, links and
  // coolezionefinta also absent, all of the run must be undone together.
  EXPECT_EQ(up.out, "");
  EXPECT_TRUE(programHistory(ws).empty());
  EXPECT_FALSE(tableExists(ws, "links"));
  EXPECT_FALSE(tableExists(ws, "coolezionefinta"));
  // Only the host's own collections remain.
  EXPECT_EQ(column(Query(ws.DataDB(), "SELECT name FROM _collections ORDER BY name")),
            (Names{"_otps", "_superusers", "users"}));

  // serve makes the same run first: it fails and never listens.
  int port = FreePort();
  CommandResult serve = ws.Run({"serve", "--http=127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(serve.exitCode, 1);
  EXPECT_THAT(serve.err, StartsWith("Error: Failed to apply migration 1764060991_created_fetcher_router.cpp: "));
  // The failed serve must not print its start message.
  EXPECT_THAT(serve.out, testing::Not(HasSubstr("Server started")));
  EXPECT_TRUE(programHistory(ws).empty());

  // With the obstacle gone the same run succeeds.
  ASSERT_EQ(Exec(ws.DataDB(), "DROP TABLE fetcher_router"), "");
  CommandResult retry = ws.Run({"migrate", "up"});
  EXPECT_EQ(retry.exitCode, 0) << retry.err;
  // The same thirteen apply in full once the obstacle is dropped.
  EXPECT_THAT(programHistory(ws), ElementsAreArray(kProgram));
  expectFinalSchema(ws);
}

TEST_P(MigrationsTest, HistorySyncRemovesUnknownNames) {
  ASSERT_EQ(ws.Run({"migrate", "up"}).exitCode, 0);
  // The stamp 9999999999999999 is above any real one, so this is the newest row in the history.
  ASSERT_EQ(Exec(ws.DataDB(), "INSERT INTO _migrations VALUES ('1999999999_gone.cpp', 9999999999999999)"), "");
  // Unknown to the program: not offered for reverting even though it is the newest.
  CommandResult down = ws.Run({"migrate", "down"}, "n\n");
  // Down still offers migration 13 first, passing over the unknown newer row.
  EXPECT_THAT(down.out, StartsWith("\n1764160555_updated_fetched_files.cpp\n"));

  CommandResult sync = ws.Run({"migrate", "history-sync"});
  EXPECT_EQ(sync.exitCode, 0);
  EXPECT_EQ(sync.out, "The _migrations table was synced with the available migrations.\n");
  EXPECT_TRUE(Query(ws.DataDB(), "SELECT 1 FROM _migrations WHERE file = '1999999999_gone.cpp'").empty());
  // Sync removes only the unknown row; the program's thirteen stay.
  EXPECT_THAT(programHistory(ws), ElementsAreArray(kProgram));
}

TEST_P(MigrationsTest, CreateCollectionsAndCommandErrors) {
  std::string dir = ws.WorkDir() + "/migrations";

  // "n" cancels. No migrations directory may be created.
  CommandResult no = ws.Run({"migrate", "create", "Add things"}, "n\n");
  EXPECT_EQ(no.exitCode, 0);
  // "Add things" becomes add_things after a numeric prefix, in a path relative to the work
  // directory.
  EXPECT_THAT(no.out, testing::MatchesRegex(
                          "\\? Do you really want to create migration \"migrations/[0-9]+_add_things\\.cpp\"\\? "
                          "\\(y/N\\) The command has been cancelled\n"));
  EXPECT_FALSE(fs::exists(dir));

  CommandResult yes = ws.Run({"migrate", "create", "Add things"}, "y\n");
  EXPECT_EQ(yes.exitCode, 0) << yes.err;
  EXPECT_THAT(yes.out, testing::ContainsRegex(
                           "Successfully created file \"migrations/[0-9]+_add_things\\.cpp\"\n$"));
  ASSERT_TRUE(fs::exists(dir));
  // Exactly one file exists, because the cancelled run wrote nothing.
  std::vector<fs::path> files{fs::directory_iterator(dir), fs::directory_iterator()};
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(ReadFile(files[0].string()), HasSubstr("ormund::migrations::Registration kMigration("));
  // The created file must not be writable by others.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::others_write, fs::perms::none);

  CommandResult snap = ws.Run({"migrate", "collections"}, "y\n");
  EXPECT_EQ(snap.exitCode, 0) << snap.err;
  EXPECT_THAT(snap.out, testing::ContainsRegex("Successfully created file \"migrations/[0-9]+_collections_snapshot\\.cpp\""));
  // Other files in the directory are skipped; only the snapshot's text is checked.
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().string().find("collections_snapshot") == std::string::npos) continue;
    std::string text = ReadFile(f.path().string());
    EXPECT_THAT(text, HasSubstr("ImportCollections"));
    // The snapshot includes system collections such as _superusers.
    EXPECT_THAT(text, HasSubstr("\"name\": \"_superusers\""));
    EXPECT_EQ(text.find("\"secret\""), std::string::npos);  // token secrets stay in the data file
  }

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } errors[] = {
      {{"migrate", "create"}, "Error: Missing migration file name\n"},
      {{"migrate", "nope"}, "Error: Unsupported command: \"nope\"\n\n"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.args[1]);
    CommandResult r = ws.Run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_P(MigrationsTest, StoredValuesAcrossRenamesAndReplacedFields) {
  ASSERT_EQ(ws.Run({"migrate", "up"}).exitCode, 0);

  // Back to the state after migration 3: links has initial_ulr and final_url.
  ASSERT_EQ(ws.Run({"migrate", "down", "10"}, "y\n").exitCode, 0);
  // Down 10 from 13 leaves migrations 1 to 3.
  ASSERT_THAT(programHistory(ws), ElementsAreArray(Names(kProgram.begin(), kProgram.begin() + 3)));
  // The row uses initial_ulr as the column is named at this point, plus final_url, which a later
  // migration drops.
  ASSERT_EQ(Exec(ws.DataDB(), "INSERT INTO links (id, initial_ulr, final_url, status) VALUES "
                              "('abcdefghijklmno', 'https://a.example/x', 'https://b.example/', "
                              "'pending')"),
            "");
  // Up to migration 7: fetcher_router with a url domain; a route saved then.
  ASSERT_EQ(ws.Run({"migrate", "up"}).exitCode, 0);
  // Up to 13, then down 6, leaves 1 to 7. fetcher_router then has domain as migration 7 made it.
  ASSERT_EQ(ws.Run({"migrate", "down", "6"}, "y\n").exitCode, 0);
  ASSERT_THAT(programHistory(ws), ElementsAreArray(Names(kProgram.begin(), kProgram.begin() + 7)));
  // A route row written while that version of domain exists, so the later replacement can be
  // checked.
  ASSERT_EQ(Exec(ws.DataDB(), "INSERT INTO fetcher_router (id, domain, fetcher) VALUES "
                              "('routeroute12345', 'example.com', 'direct_access')"),
            "");

  // Applies migrations 8 to 13 over the saved rows.
  CommandResult up = ws.Run({"migrate", "up"});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  // Migration 4 kept the address under the new name; 5 dropped final_url with its value.
  EXPECT_EQ(Query(ws.DataDB(), "SELECT id, initial_url, status FROM links"),
            (Rows{{"abcdefghijklmno", "https://a.example/x", "pending"}}));
  // Migration 8 replaced domain (a new, empty column); the fetcher value survived 9 to 11.
  EXPECT_EQ(Query(ws.DataDB(), "SELECT id, domain, fetcher, fetcher_config FROM fetcher_router"),
            (Rows{{"routeroute12345", "", "direct_access", "<null>"}}));
  // The schema must match a fresh run despite the rows carried through.
  expectFinalSchema(ws);
}

}  // namespace
}  // namespace e2e

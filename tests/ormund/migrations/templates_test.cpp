/*
 * Tests the generation of C++ migration source from collection changes and writing it to disk.
 * AutomigrateTemplate gets an old and a new collection (null for created or deleted) and returns
 * text with an "// up" part and a "// down" part that undo each other, or "" when nothing differs.
 * Automigrate writes that text to a file in the configured directory and records the file as
 * applied. The last test checks that the definitions written into migrations leave out account
 * secrets while importing them keeps the stored ones.
 */
#include "ormund/migrations/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include <nlohmann/json.hpp>

#include "ormund/migrations/command.h"
#include "ormund/migrations/import.h"
#include "ormund/migrations/runner.h"
#include "ormund/records/collection.h"
#include "ormund/records/store.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::migrations {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing_util::IsOk;

// On a parse failure the failure is recorded and an empty collection is returned, so the rest of
// the test still runs.
records::Collection collection(const char* json) {
  auto c = records::Collection::FromJSON(json);
  EXPECT_THAT(c, IsOk());
  return c.ok() ? *c : records::Collection();
}

// Fields are matched by id between kOld and kNew. By position, old has id 0, gone 1, kind 2, title
// 3, note 4; new has id 0, kind 1, note 2, title 3, extra 4. These indices are the ones the
// AddFieldsAt checks expect.
constexpr const char* kOld = R"({
  "id": "hxc_1", "name": "latest", "type": "base", "listRule": null,
  "fields": [
    {"id": "text3208210256", "name": "id", "type": "text", "primaryKey": true, "system": true,
     "required": true, "min": 15, "max": 15, "pattern": "^[a-z0-9]+$",
     "autogeneratePattern": "[a-z0-9]{15}"},
    {"id": "text1", "name": "gone", "type": "text"},
    {"id": "select1", "name": "kind", "type": "select", "maxSelect": 1, "values": ["a", "b"]},
    {"id": "text2", "name": "title", "type": "text"},
    {"id": "text3", "name": "note", "type": "text"}
  ]})";

// title and note swap places (a move only), gone is removed, kind loses "b", extra is added,
// and the list rule opens.
constexpr const char* kNew = R"({
  "id": "hxc_1", "name": "latest", "type": "base", "listRule": "",
  "fields": [
    {"id": "text3208210256", "name": "id", "type": "text", "primaryKey": true, "system": true,
     "required": true, "min": 15, "max": 15, "pattern": "^[a-z0-9]+$",
     "autogeneratePattern": "[a-z0-9]{15}"},
    {"id": "select1", "name": "kind", "type": "select", "maxSelect": 1, "values": ["a"]},
    {"id": "text3", "name": "note", "type": "text"},
    {"id": "text2", "name": "title", "type": "text"},
    {"id": "json1", "name": "extra", "type": "json", "maxSize": 0}
  ]})";

// The text between "// up" and "// down", and after "// down".
std::pair<std::string, std::string> steps(const std::string& text) {
  // The up part ends where the down part begins, so text found by a check on up can only come from
  // the up step.
  auto up = text.find("// up");
  auto down = text.find("// down");
  EXPECT_NE(up, std::string::npos);
  EXPECT_NE(down, std::string::npos);
  return {text.substr(up, down - up), text.substr(down)};
}

TEST(TemplatesTest, RawStringDelimiterNeverAppearsInTheText) {
  // The default delimiter is json. When the text itself contains )json", a counter is added
  // (json1), and so on, until the closing sequence cannot occur inside the literal.
  EXPECT_EQ(RawStringLiteral("{}"), "R\"json({})json\"");
  std::string tricky = "a )json\" b";
  std::string lit = RawStringLiteral(tricky);
  EXPECT_EQ(lit, "R\"json1(a )json\" b)json1\"");
}

TEST(TemplatesTest, CreatedAndDeletedMirrorEachOther) {
  auto c = collection(kOld);
  auto created = AutomigrateTemplate(nullptr, &c);
  ASSERT_THAT(created, IsOk());
  auto [up, down] = steps(*created);
  EXPECT_THAT(up, HasSubstr("Collection::FromJSON("));
  EXPECT_THAT(up, HasSubstr("\"name\": \"latest\""));
  EXPECT_THAT(up, Not(HasSubstr("\"created\"")));  // no time stamps in definitions
  // The down step finds the collection by its id, not its name, and deletes it.
  EXPECT_THAT(down, HasSubstr("FindCollection(R\"json(hxc_1)json\")"));
  EXPECT_THAT(down, HasSubstr("DeleteCollection"));
  EXPECT_THAT(*created, HasSubstr("ormund::migrations::Registration kMigration("));

  auto deleted = AutomigrateTemplate(&c, nullptr);
  ASSERT_THAT(deleted, IsOk());
  auto [dup, ddown] = steps(*deleted);
  EXPECT_THAT(dup, HasSubstr("DeleteCollection"));
  EXPECT_THAT(ddown, HasSubstr("Collection::FromJSON("));
}

TEST(TemplatesTest, UpdatedWritesOnlyWhatChanged) {
  auto a = collection(kOld);
  auto b = collection(kNew);
  auto text = AutomigrateTemplate(&a, &b);
  ASSERT_THAT(text, IsOk());
  auto [up, down] = steps(*text);

  // Only what differs is written: the opened list rule, the removed field by id, the changed kind
  // and the new extra field at their new positions. Fields that only changed places are left out.
  EXPECT_THAT(up, HasSubstr("\"listRule\": \"\""));
  EXPECT_THAT(up, HasSubstr("RemoveField(R\"json(text1)json\")"));
  EXPECT_THAT(up, HasSubstr("AddFieldsAt(4, R\"json({"));  // extra, at its new position
  EXPECT_THAT(up, HasSubstr("AddFieldsAt(1, R\"json({"));  // kind, changed
  EXPECT_THAT(up, Not(HasSubstr("\"name\": \"title\"")));  // moved only: not written
  EXPECT_THAT(up, Not(HasSubstr("\"name\": \"note\"")));
  EXPECT_THAT(up, HasSubstr("SaveCollection"));

  // The down step restores the old values: list rule null, gone back at index 1, extra removed,
  // and kind's old definition with "b" at index 2.
  EXPECT_THAT(down, HasSubstr("\"listRule\": null"));
  EXPECT_THAT(down, HasSubstr("AddFieldsAt(1, R\"json({"));  // gone, back at its old position
  EXPECT_THAT(down, HasSubstr("\"name\": \"gone\""));
  EXPECT_THAT(down, HasSubstr("RemoveField(R\"json(json1)json\")"));
  EXPECT_THAT(down, HasSubstr("AddFieldsAt(2, R\"json({"));  // kind's old definition
  EXPECT_THAT(down, HasSubstr("\"b\""));

  auto same = AutomigrateTemplate(&a, &a);
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(*same, "");
}

TEST(TemplatesTest, CommentsCannotBreakOutOfTheirLine) {
  // The name contains a newline and a trailing backslash. Both become spaces in the header
  // comment, since a newline would end the line comment and a trailing backslash would continue it
  // onto the next line.
  auto c = collection(R"({"id": "hxc_2", "name": "x\nint evil;\\", "type": "base"})");
  auto text = AutomigrateTemplate(nullptr, &c);
  ASSERT_THAT(text, IsOk());
  std::string first = text->substr(0, text->find('\n'));
  EXPECT_EQ(first, "// Created the collection `x int evil; `.");
}

class AutomigrateTest : public testing::Test {
 protected:
  void SetUp() override {
    core::AppConfig cfg;
    cfg.dataDir = dir_.Join("hx_data");
    app_ = std::make_unique<core::App>(cfg);
    ASSERT_THAT(app_->Bootstrap(), IsOk());
    // Creates _migrations up front, so rows() can count even before any migration has run.
    ASSERT_THAT(Runner(*app_, {}).InitHistoryTable(), IsOk());
  }
  int64_t rows(const std::string& like) {
    // -1 stays if the query fails, so that case is never mistaken for zero rows.
    int64_t n = -1;
    EXPECT_THAT(app_->DataDB().Read([&](db::Conn& c) -> Error {
      auto st = c.Prepare("SELECT COUNT(*) FROM _migrations WHERE file LIKE ?");
      if (!st.ok()) return st.error();
      st->BindText(1, like);
      auto r = st->Step();
      if (!r.ok()) return r.error();
      n = st->ColumnInt(0);
      return Error();
    }),
                IsOk());
    return n;
  }
  testing_util::TempDir dir_;
  std::unique_ptr<core::App> app_;
};

TEST_F(AutomigrateTest, WritesTheFileAndRecordsItAsApplied) {
  auto a = collection(kOld);
  auto b = collection(kNew);
  Config cfg{dir_.Join("migrations"), true};
  auto path = Automigrate(*app_, cfg, &a, &b);
  ASSERT_THAT(path, IsOk());
  std::string name = std::filesystem::path(*path).filename().string();
  EXPECT_THAT(name, MatchesRegex("[0-9]+_updated_latest_\\.cpp"));  // "...test" gets a "_"
  // The written file counts as applied, so a later Up will not run it again on this database.
  EXPECT_EQ(rows(name), 1);
  std::ifstream in(*path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_THAT(content.str(), HasSubstr("RemoveField"));
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);

  // Nothing differs: nothing written.
  auto none = Automigrate(*app_, cfg, &a, &a);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(*none, "");
}

TEST_F(AutomigrateTest, AFailedWriteLeavesNoHistoryRow) {
  // A plain file stands where the migration directory should be, so creating the directory fails;
  // the history row must not be written before the file.
  std::string blocker = dir_.Join("not_a_dir");
  std::ofstream(blocker) << "x";
  auto b = collection(kNew);
  auto path = Automigrate(*app_, Config{blocker, true}, nullptr, &b);
  ASSERT_FALSE(path.ok());
  EXPECT_THAT(path.error().Text(), HasSubstr("failed to create migration dir: "));
  EXPECT_EQ(rows("%created_latest%"), 0);
}

}  // namespace
}  // namespace ormund::migrations

namespace ormund::migrations {
namespace {

TEST_F(AutomigrateTest, AccountDefinitionsCarryNoSecretsAndImportKeepsThem) {
  ASSERT_THAT(RunSystemMigrations(*app_), IsOk());
  auto su = app_->Records().FindCollection("_superusers");
  ASSERT_THAT(su, IsOk());
  // The system migrations create _superusers with a 50-character token secret in its stored
  // options.
  std::string before = nlohmann::json::parse(su->options)["authToken"]["secret"];
  ASSERT_EQ(before.size(), 50u);

  nlohmann::json def = MigrationDefinition(*su);
  // Dumping the whole definition must not contain "secret" anywhere, nor a created time stamp.
  EXPECT_EQ(def.dump().find("secret"), std::string::npos);
  EXPECT_FALSE(def.contains("created"));

  // Importing the definition (as a snapshot does) keeps the stored secrets.
  ASSERT_THAT(ImportCollections(*app_, nlohmann::json::array({def}).dump()), IsOk());
  auto after = app_->Records().FindCollection("_superusers");
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(nlohmann::json::parse(after->options)["authToken"]["secret"], before);

  // A new account collection made from a definition without secrets gets fresh ones.
  auto fresh = records::Collection::FromJSON(R"({"name": "members", "type": "auth",
      "fields": [], "options": {"authToken": {"duration": 60}}})");
  ASSERT_THAT(fresh, IsOk());
  (void)SaveCollection(*app_, *fresh);
  // The secret is read back from fresh itself, so SaveCollection is expected to fill it into the
  // collection it was given.
  std::string secret = nlohmann::json::parse(fresh->options)["authToken"].value("secret", "");
  EXPECT_EQ(secret.size(), 50u);
}

}  // namespace
}  // namespace ormund::migrations

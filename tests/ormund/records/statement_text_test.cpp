// The record store's statements on SQLite, captured through the database's trace: the text that
// data files made before rely on (schema, conversions, lookups), kept byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "tests/ormund/records/fixture.h"

namespace ormund::records::testing {
namespace {

using testing_util::IsOk;
using ::testing::Contains;

// Opens an SQLite database directly, with no engine parameter, and a trace callback that records
// every statement text; it then puts an initialised Store without a logger on top.
class StatementTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Options o;
    o.path = dir_.Join("data.db");
    // The callback and traced() both take mu_, so traced() always copies a whole vector.
    o.trace = [this](std::string_view sql, std::chrono::nanoseconds) {
      std::lock_guard<std::mutex> l(mu_);
      traced_.emplace_back(sql);
    };
    auto d = db::Database::Open(o);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    db_ = std::move(*d);
    files_ = std::make_unique<filesystem::LocalFileSystem>(dir_.Join("storage"));
    store_ = std::make_unique<Store>(*db_, *files_);
    // Init's own schema statements are traced too, and the expected list includes them.
    ASSERT_FALSE(store_->Init());
  }

  std::vector<std::string> traced() {
    std::lock_guard<std::mutex> l(mu_);
    return traced_;
  }

  testing_util::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<filesystem::FileSystem> files_;
  std::unique_ptr<Store> store_;
  std::mutex mu_;
  std::vector<std::string> traced_;
};

TEST_F(StatementTextTest, SqliteStatementsKeepTheirText) {
  // The items index is written in lower case and unquoted. The expected text shows the store
  // emitting it quoted, with NOCASE in upper case and IF NOT EXISTS added.
  const std::string items =
      R"js({"id":"hxc_items","name":"items","type":"base","system":false,
          "indexes":["CREATE UNIQUE INDEX idx_items_name ON items (name COLLATE nocase DESC, n)"],
          "listRule":null,"viewRule":null,"createRule":null,"updateRule":null,"deleteRule":null,"fields":[)js" +
      std::string(kIdField) + "," + textField("text1", "name") + "," +
      R"({"id":"number1","name":"n","type":"number"},{"id":"bool1","name":"ok","type":"bool"},)" +
      jsonField("json1", "meta") + "," +
      R"({"id":"select1","name":"tags","type":"select","maxSelect":3,"values":["a","b"]},)" + kCreated + "]}";
  auto c = Collection::FromJSON(items);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(store_->SaveCollection(*c), IsOk());
  // notes holds a cascading relation to items, so deleting an items record makes the store look
  // for references in notes.
  const std::string notes = collectionDef(
      "hxc_notes", "notes",
      {kIdField, R"({"id":"rel1","name":"refs","type":"relation","collectionId":"hxc_items","maxSelect":5,
                     "cascadeDelete":true})"});
  c = Collection::FromJSON(notes);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(store_->SaveCollection(*c), IsOk());

  // Several values to one and back: the conversions of the stored values.
  for (int maxSelect : {1, 3}) {
    // The upper-case name still finds items, because the lookup compares names with COLLATE
    // NOCASE.
    auto stored = store_->FindCollection("ITEMS");
    ASSERT_THAT(stored, IsOk());
    // Only maxSelect of tags is edited in the stored definition's JSON; every other part stays as
    // stored.
    auto def = nlohmann::json::parse(stored->ToJSONText());
    for (auto& f : def["fields"]) {
      if (f["name"] == "tags") f["maxSelect"] = maxSelect;
    }
    auto changed = Collection::FromJSON(def.dump());
    ASSERT_THAT(changed, IsOk());
    // The reparsed copy is marked as already stored before it is saved back under the same id.
    changed->MarkSaved();
    ASSERT_THAT(store_->SaveCollection(*changed), IsOk());
  }

  auto rec = store_->NewRecord("items");
  ASSERT_THAT(rec, IsOk());
  ASSERT_THAT(store_->SaveRecord(*rec), IsOk());
  FindOptions all;
  // A limit of 5 produces the LIMIT ? OFFSET ? select in the expected list.
  all.limit = 5;
  ASSERT_THAT(store_->FindRecords("items", all), IsOk());
  // Deleting the record traces the reference lookup in notes, which is capped at 4000 rows.
  ASSERT_THAT(store_->DeleteRecord(*rec), IsOk());

  // A script is traced statement by statement.
  const std::vector<std::string> trace = traced();
  // Each text must match a traced statement byte for byte, so changing one character fails the
  // test; Contains does not check order or count.
  const char* want[] = {
      R"(
CREATE TABLE IF NOT EXISTS "_collections" (
  "id"         TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL,
  "system"     BOOLEAN DEFAULT FALSE NOT NULL,
  "type"       TEXT DEFAULT 'base' NOT NULL,
  "name"       TEXT UNIQUE NOT NULL,
  "fields"     JSON DEFAULT '[]' NOT NULL,
  "indexes"    JSON DEFAULT '[]' NOT NULL,
  "listRule"   TEXT DEFAULT NULL,
  "viewRule"   TEXT DEFAULT NULL,
  "createRule" TEXT DEFAULT NULL,
  "updateRule" TEXT DEFAULT NULL,
  "deleteRule" TEXT DEFAULT NULL,
  "options"    JSON DEFAULT '{}' NOT NULL,
  "created"    TEXT DEFAULT '' NOT NULL,
  "updated"    TEXT DEFAULT '' NOT NULL
);)",
      R"(CREATE INDEX IF NOT EXISTS "idx__collections_type" ON "_collections" ("type");)",
      "CREATE TABLE \"items\" (\"created\" TEXT DEFAULT '' NOT NULL, \"id\" TEXT PRIMARY KEY DEFAULT "
      "('r'||lower(hex(randomblob(7)))) NOT NULL, \"meta\" JSON DEFAULT NULL, \"n\" NUMERIC DEFAULT 0 NOT NULL, "
      "\"name\" TEXT DEFAULT '' NOT NULL, \"ok\" BOOLEAN DEFAULT FALSE NOT NULL, \"tags\" JSON DEFAULT '[]' NOT "
      "NULL)",
      "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_items_name\" ON \"items\" (\"name\" COLLATE NOCASE DESC, \"n\")",
      "CREATE TABLE \"notes\" (\"id\" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
      "\"refs\" JSON DEFAULT '[]' NOT NULL)",
      "SELECT count(*) FROM _collections WHERE name = ? COLLATE NOCASE AND (id != ? OR ?)",
      "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND name = ? COLLATE NOCASE",
      "SELECT id, system, type, name, fields, indexes, listRule, viewRule, createRule, updateRule, deleteRule, "
      "options, created, updated FROM _collections WHERE id = ?1 OR name = ?1 COLLATE NOCASE ORDER BY (id = ?1) "
      "DESC LIMIT 1",
      "UPDATE \"items\" SET \"tags\" = CASE WHEN json_valid(\"tags\") AND json_type(\"tags\") = 'array' THEN "
      "COALESCE(json_extract(\"tags\", '$[#-1]'), '') ELSE COALESCE(\"tags\", '') END",
      "UPDATE \"items\" SET \"tags\" = CASE WHEN \"tags\" IS NULL OR \"tags\" = '' THEN '[]' WHEN "
      "json_valid(\"tags\") AND json_type(\"tags\") = 'array' THEN \"tags\" ELSE json_array(\"tags\") END",
      "PRAGMA optimize",
      "SELECT \"items\".* FROM \"items\" LIMIT ? OFFSET ?",
      "SELECT * FROM \"notes\" WHERE EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(\"refs\") THEN "
      "\"refs\" ELSE '[]' END) WHERE value = ?1) LIMIT 4000",
  };
  for (const char* w : want) EXPECT_THAT(trace, Contains(std::string(w)));
}

}  // namespace
}  // namespace ormund::records::testing

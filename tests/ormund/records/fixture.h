// A temporary database on either engine (the suite's parameter: an SQLite file, or a database of
// its own on the PostgreSQL test server), local storage and record store for record-store tests,
// and the collection definitions of the program's migration history replayed through the
// collection operations. Suites derive from StoreFixture, use TEST_P and instantiate with
// INSTANTIATE_TEST_SUITE_P(Engines, Suite, testing_util::kBothEngines, testing_util::EngineName).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/records/store.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/collections.h"
#include "tests/testing/engines.h"

namespace ormund::records::testing {

// The system primary key is 15 characters from [a-z0-9] and is generated when absent; made-up ids
// in the tests such as "aaaaaaaaaaaaaaa" and "nosuchlink00000" keep that shape.
inline const char* kIdField =
    R"({"id":"text3208210256","name":"id","type":"text","system":true,"required":true,"hidden":false,
        "presentable":false,"primaryKey":true,"min":15,"max":15,"pattern":"^[a-z0-9]+$",
        "autogeneratePattern":"[a-z0-9]{15}"})";
// This autodate is set only when a record is created; kUpdated below is also set on every update.
inline const char* kCreated =
    R"({"id":"autodate2990389176","name":"created","type":"autodate","system":false,"hidden":false,
        "presentable":false,"onCreate":true,"onUpdate":false})";
inline const char* kUpdated =
    R"({"id":"autodate3332085495","name":"updated","type":"autodate","system":false,"hidden":false,
        "presentable":false,"onCreate":true,"onUpdate":true})";

// The field JSON is built by plain concatenation, so id and name go in unescaped and must not
// contain quotes or backslashes.
inline std::string textField(const char* id, const char* name) {
  return std::string(R"({"id":")") + id + R"(","name":")" + name +
         R"(","type":"text","required":false,"system":false,"hidden":false,"presentable":false,
           "min":0,"max":0,"pattern":"","autogeneratePattern":"","primaryKey":false})";
}
inline std::string urlField(const char* id, const char* name) {
  return std::string(R"({"id":")") + id + R"(","name":")" + name +
         R"(","type":"url","required":false,"system":false,"hidden":false,"presentable":false,
           "exceptDomains":null,"onlyDomains":null})";
}
inline std::string jsonField(const char* id, const char* name) {
  return std::string(R"({"id":")") + id + R"(","name":")" + name +
         R"(","type":"json","required":false,"system":false,"hidden":false,"presentable":false,"maxSize":0})";
}
// The select values always start with the same three entries; withDirect appends "direct_access",
// so fetcherField(false) ends the list at "archive_proxy". Steps 9 and 11 use this to narrow and
// then widen the same field id.
inline std::string fetcherField(bool withDirect) {
  return std::string(
             R"({"id":"select3904320448","name":"fetcher","type":"select","required":false,"system":false,
           "hidden":false,"presentable":false,"maxSelect":1,"values":["youtube_downloader","nytime_searcher","archive_proxy")") +
         (withDirect ? R"(,"direct_access"]})" : "]}");
}
// This is a single-select relation named link to collection hxc_449060851. The cascade flag only
// switches cascadeDelete, which steps 12 and 13 and DeleteCascadesToFetchedFiles change on the
// same field id.
inline std::string linkField(bool cascade) {
  return std::string(
             R"({"id":"relation917281265","name":"link","type":"relation","required":false,"system":false,
           "hidden":false,"presentable":false,"collectionId":"hxc_449060851","maxSelect":1,"minSelect":0,
           "cascadeDelete":)") +
         (cascade ? "true}" : "false}");
}
inline const char* kStatus =
    R"({"id":"select2063623452","name":"status","type":"select","required":false,"system":false,"hidden":false,
        "presentable":false,"maxSelect":1,"values":["pending","processing","completed","failed"]})";
inline const char* kFile =
    R"({"id":"file2359244304","name":"file","type":"file","required":false,"system":false,"hidden":false,
        "presentable":false,"maxSelect":1,"maxSize":0,"mimeTypes":[],"protected":false,"thumbs":[]})";

// Joins the field objects with commas (an empty list gives "fields":[]) into a base collection
// with no indexes and null rules.
inline std::string collectionDef(const std::string& id, const char* name, const std::vector<std::string>& fields) {
  std::string f;
  for (const auto& x : fields) f += (f.empty() ? "" : ",") + x;
  return std::string(R"({"id":")") + id + R"(","name":")" + name +
         R"(","type":"base","system":false,"indexes":[],"listRule":null,"viewRule":null,
           "createRule":null,"updateRule":null,"deleteRule":null,"fields":[)" + f + "]}";
}

// Gives each test a fresh temporary directory, a database for the engine parameter, local file
// storage under storage/ in that directory, and an initialised Store whose log messages are
// collected in logs_. Helpers replay migration steps and read back table columns and field names.
class StoreFixture : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    data_ = std::make_unique<testing_util::EngineData>(GetParam());
    // When the PostgreSQL test server is unavailable the whole test is skipped; a derived SetUp
    // must check IsSkipped before it goes on.
    if (data_->Skip()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
    ASSERT_EQ(data_->Error(), "");
    auto d = db::Database::Open(data_->Options(dir_, "data.db"));
    ASSERT_TRUE(d.ok()) << d.error().Text();
    db_ = std::move(*d);
    files_ = std::make_unique<filesystem::LocalFileSystem>(dir_.Join("storage"));
    // The logger keeps only the message text; the level and attributes are dropped.
    store_ = std::make_unique<Store>(*db_, *files_, [this](LogLevel, std::string_view m, const LogAttrs&) {
      logs_.emplace_back(m);
    });
    // Error converts to true on failure, as the if (Error e = ...) checks rely on, so ASSERT_FALSE
    // demands a successful Init.
    ASSERT_FALSE(store_->Init());
  }

  // Runs a step: find by id, apply, save.
  Error update(const std::string& id, const std::function<Error(Collection&)>& change) {
    // A failed lookup or change returns before SaveCollection, so nothing of that step is stored.
    auto c = store_->FindCollection(id);
    if (!c.ok()) return c.error();
    if (Error e = change(*c)) return e;
    return store_->SaveCollection(*c);
  }

  Error create(const std::string& def) {
    // An invalid definition fails while parsing, before the store is touched.
    auto c = Collection::FromJSON(def);
    if (!c.ok()) return c.error();
    return store_->SaveCollection(*c);
  }

  Error drop(const std::string& id) {
    auto c = store_->FindCollection(id);
    if (!c.ok()) return c.error();
    return store_->DeleteCollection(*c);
  }

  // This is the links collection as step 3 creates it. Its second field is named "initial_ulr"
  // here; step 4 gives the same id the name initial_url, which newLink and the tests use.
  std::string linksDef() {
    return collectionDef(testing_util::kLinksId, "links",
                         {kIdField, urlField("url1622756214", "initial_ulr"), urlField("url3664684371", "final_url"),
                          kStatus, textField("text363045327", "current_phase"),
                          jsonField("json2838327819", "completed_phases"), jsonField("json2412202360", "phase_results"),
                          textField("text737763667", "error_message"), kCreated, kUpdated});
  }

  // The up steps of the migration history, from `from` to `to` (1-based, inclusive).
  Error up(int from, int to) {
    // Numbers outside 1 to 13 match no case, leave e empty and change nothing; when from > to,
    // nothing runs.
    for (int m = from; m <= to; m++) {
      Error e;
      switch (m) {
        // Steps 1 and 2 create a collection and then drop it, so it is absent in every later step.
        case 1: e = create(collectionDef("hxc_3991856690", "coolezionefinta", {kIdField, kCreated, kUpdated})); break;
        case 2: e = drop("hxc_3991856690"); break;
        case 3: e = create(linksDef()); break;
        case 4:
          // AddFieldsAt receives the id of an existing field. Later steps and tests rely on this
          // changing that field in place, not adding a second one.
          e = update(testing_util::kLinksId, [](Collection& c) { return c.AddFieldsAt(1, urlField("url1622756214", "initial_url")); });
          break;
        case 5:
          e = update(testing_util::kLinksId, [](Collection& c) {
            // RemoveField's outcome is not checked here, so this step can fail only when the save
            // does.
            c.RemoveField("url3664684371");
            return Error();
          });
          break;
        case 6:
          e = update(testing_util::kLinksId, [](Collection& c) {
            return c.SetProperties(R"({"createRule":"","deleteRule":"","listRule":"","updateRule":"","viewRule":""})");
          });
          break;
        case 7:
          e = create(collectionDef(testing_util::kFetcherRouterId, "fetcher_router",
                                   {kIdField, urlField("url2812878347", "domain"), fetcherField(true), kCreated, kUpdated}));
          break;
        case 8:
          e = update(testing_util::kFetcherRouterId, [](Collection& c) {
            // The url field leaves, and a text field with a different id but the same name takes
            // position 1, so domain becomes a text field.
            c.RemoveField("url2812878347");
            return c.AddFieldsAt(1, textField("text2812878347", "domain"));
          });
          break;
        case 9:
          // This reuses the id of step 7's fetcher without direct_access. Step 11 puts that value
          // back, and FindByIdAndFilter needs it when it sets fetcher to direct_access.
          e = update(testing_util::kFetcherRouterId, [](Collection& c) { return c.AddFieldsAt(2, fetcherField(false)); });
          break;
        case 10:
          e = update(testing_util::kFetcherRouterId, [](Collection& c) { return c.AddFieldsAt(3, jsonField("json3529940900", "fetcher_config")); });
          break;
        case 11:
          e = update(testing_util::kFetcherRouterId, [](Collection& c) { return c.AddFieldsAt(2, fetcherField(true)); });
          break;
        case 12:
          // fetched_files starts with a non-cascading link. Step 13 turns cascade on, and the
          // cascade and storage-removal tests rely on that.
          e = create(collectionDef(testing_util::kFetchedFilesId, "fetched_files", {kIdField, linkField(false), kFile, kCreated, kUpdated}));
          break;
        case 13:
          e = update(testing_util::kFetchedFilesId, [](Collection& c) { return c.AddFieldsAt(1, linkField(true)); });
          break;
      }
      // The error names the failing step, for example "migration 4: " followed by the store's
      // message, and the replay stops there.
      if (e) return Errorf("migration %d: %w", m, e);
    }
    return Error();
  }

  std::vector<std::string> columns(const std::string& table) { return testing_util::TableColumns(*db_, table); }

  bool postgres() const { return GetParam() == db::Engine::Postgres; }

  // This uses EXPECT, not ASSERT, because it returns a value; on a failed lookup the test is
  // marked failed and an empty list comes back.
  std::vector<std::string> fieldNames(const char* collection) {
    std::vector<std::string> out;
    auto c = store_->FindCollection(collection);
    EXPECT_TRUE(c.ok());
    if (c.ok()) {
      for (const auto& f : c->fields()) out.push_back(f->name);
    }
    return out;
  }

  // Declared first so it is destroyed last, after the database and storage that live inside it.
  testing_util::TempDir dir_;
  std::unique_ptr<testing_util::EngineData> data_;  // before db_: the database outlives it
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<filesystem::FileSystem> files_;
  // Holds references to *db_ and *files_; it is declared after them so it is destroyed before
  // them.
  std::unique_ptr<Store> store_;
  std::vector<std::string> logs_;
};

}  // namespace ormund::records::testing

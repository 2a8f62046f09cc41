/*
 * Tests how the store keeps tables in step with collection definitions, once per engine. The
 * fixture's up, update, drop and create helpers run migration steps. The tests compare the
 * physical columns (columns), the declared field order (fieldNames), the raw rule values in
 * _collections and the cached collection. Other tests cover rolling back several schema steps in
 * one transaction, validation errors on create and delete, and index statements that are rebuilt
 * or refused.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ormund/records/field_types.h"
#include "tests/ormund/records/fixture.h"
#include "tests/testing/collections.h"

namespace ormund::records::testing {
namespace {

using testing_util::ErrorIs;
using testing_util::ErrorText;
using testing_util::IsOk;
using Names = std::vector<std::string>;

// Empty subclass so the StoreFixture helpers can be run as a value-parameterized suite.
class TableSyncTest : public StoreFixture {};

// Every TEST_P below runs once per entry of kBothEngines, with instance names taken from
// EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, TableSyncTest, testing_util::kBothEngines, testing_util::EngineName);

TEST_P(TableSyncTest, HistoryLeavesTheFinalColumnOrders) {
  ASSERT_THAT(up(1, 13), IsOk());
  // In the expected lists, the columns a table was created with come first (here in name order),
  // and columns added by later steps are appended, so fetcher_router's domain and fetcher_config
  // follow updated.
  EXPECT_EQ(columns("links"), (Names{"completed_phases", "created", "current_phase", "error_message", "id",
                                     "initial_url", "phase_results", "status", "updated"}));
  EXPECT_EQ(columns("fetcher_router"),
            (Names{"created", "fetcher", "id", "updated", "domain", "fetcher_config"}));
  EXPECT_EQ(columns("fetched_files"), (Names{"created", "file", "id", "link", "updated"}));
  // Field order is the collection's declared order, independent of where the columns sit
  // physically.
  EXPECT_EQ(fieldNames("fetcher_router"),
            (Names{"id", "domain", "fetcher", "fetcher_config", "created", "updated"}));
  EXPECT_EQ(fieldNames("links"), (Names{"id", "initial_url", "status", "current_phase", "completed_phases",
                                        "phase_results", "error_message", "created", "updated"}));
  // After the full history the name exists neither as a table nor as a collection row.
  EXPECT_TRUE(columns("coolezionefinta").empty());
  EXPECT_THAT(store_->FindCollection("coolezionefinta"), ErrorIs(db::ErrNoRows));

  // Rules: "" for links, SQL NULL for the others; the cache was reloaded after every save.
  std::vector<std::pair<std::string, int64_t>> rules;
  // Reads _collections with raw SQL rather than through the store, mapping a NULL listRule to 1
  // and any string, including the empty one, to 0.
  ASSERT_THAT(db_->Read([&](db::Conn& c) -> Error {
    auto st = c.Prepare("SELECT name, CASE WHEN listRule IS NULL THEN 1 ELSE 0 END FROM _collections ORDER BY name");
    if (!st.ok()) return st.error();
    for (;;) {
      auto r = st->Step();
      if (!r.ok()) return r.error();
      // Step yields false once the rows run out; returning an empty Error ends the read as a
      // success.
      if (!*r) return Error();
      rules.emplace_back(std::string(st->ColumnText(0)), st->ColumnInt(1));
    }
  }),
              IsOk());
  EXPECT_EQ(rules, (std::vector<std::pair<std::string, int64_t>>{
                       {"fetched_files", 1}, {"fetcher_router", 1}, {"links", 0}}));
  // Looked up as "LINKS" to show the cached lookup by name ignores case; a listRule of "" rather
  // than nullopt shows the cache holds the post-history rules.
  auto links = store_->FindCachedCollection("LINKS");
  ASSERT_THAT(links, IsOk());
  EXPECT_EQ((*links)->id, testing_util::kLinksId);
  EXPECT_EQ((*links)->listRule, std::optional<std::string>(""));
}

TEST_P(TableSyncTest, RenameKeepsValuesAndReplacedFieldLosesThem) {
  // Up to step 3 links still has the columns initial_ulr and final_url, which the raw insert below
  // names directly.
  ASSERT_THAT(up(1, 3), IsOk());
  ASSERT_THAT(db_->Write([](db::Tx& tx) {
    // Raw SQL bypasses record validation, so the row exists before the later steps reshape the
    // table.
    return tx.Exec("INSERT INTO links (id, initial_ulr, final_url) VALUES ('aaaaaaaaaaaaaaa', 'https://a.b/c', 'x.y')");
  }),
              IsOk());
  // The checks below show steps 4 and 5 carry the value from initial_ulr into initial_url and drop
  // final_url with its data.
  ASSERT_THAT(up(4, 5), IsOk());
  auto r = store_->FindRecordById("links", "aaaaaaaaaaaaaaa");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->GetString("initial_url"), "https://a.b/c");
  auto cols = columns("links");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "final_url"), 0) << "final_url dropped";

  ASSERT_THAT(up(6, 7), IsOk());
  ASSERT_THAT(db_->Write([](db::Tx& tx) {
    return tx.Exec("INSERT INTO fetcher_router (id, domain, fetcher) VALUES ('bbbbbbbbbbbbbbb', 'host-a', 'direct_access')");
  }),
              IsOk());
  // Step 8 replaces domain with a field under a new id, so the old column's value is not carried
  // over.
  ASSERT_THAT(up(8, 8), IsOk());
  auto route = store_->FindRecordById("fetcher_router", "bbbbbbbbbbbbbbb");
  ASSERT_THAT(route, IsOk());
  EXPECT_EQ(route->GetString("domain"), "") << "a new field id is a new, empty column";
  EXPECT_EQ(route->GetString("fetcher"), "direct_access");

  // Between 9 and 11 the stored value stays but a save refuses it.
  ASSERT_THAT(up(9, 10), IsOk());
  // Fetched again so the record is read under the schema as it stands after steps 9 and 10.
  route = store_->FindRecordById("fetcher_router", "bbbbbbbbbbbbbbb");
  ASSERT_THAT(route, IsOk());
  EXPECT_EQ(route->GetString("fetcher"), "direct_access");
  EXPECT_THAT(store_->SaveRecord(*route), ErrorText("fetcher: Invalid value direct_access."));
  // After step 11 the unchanged value passes validation again, so the same stored record saves.
  ASSERT_THAT(up(11, 11), IsOk());
  route = store_->FindRecordById("fetcher_router", "bbbbbbbbbbbbbbb");
  ASSERT_THAT(route, IsOk());
  EXPECT_THAT(store_->SaveRecord(*route), IsOk());
}

TEST_P(TableSyncTest, DownStepsRestoreEarlierSchemas) {
  // Each update below undoes one up step by hand, walking the schema back to where it stood after
  // step 4.
  ASSERT_THAT(up(1, 13), IsOk());
  // Down 13 .. 5.
  ASSERT_THAT(update(testing_util::kFetchedFilesId, [](Collection& c) { return c.AddFieldsAt(1, linkField(false)); }), IsOk());
  ASSERT_THAT(drop(testing_util::kFetchedFilesId), IsOk());
  ASSERT_THAT(update(testing_util::kFetcherRouterId, [](Collection& c) { return c.AddFieldsAt(2, fetcherField(false)); }), IsOk());
  ASSERT_THAT(update(testing_util::kFetcherRouterId, [](Collection& c) {
    // The lambda's empty Error return tells update the change succeeded; RemoveField's own outcome
    // is not checked here.
    c.RemoveField("json3529940900");
    return Error();
  }),
              IsOk());
  ASSERT_THAT(update(testing_util::kFetcherRouterId, [](Collection& c) { return c.AddFieldsAt(2, fetcherField(true)); }), IsOk());
  ASSERT_THAT(update(testing_util::kFetcherRouterId, [](Collection& c) {
    // The url field named domain is added before the text field with that name is removed, inside
    // one update, so only one save reshapes the table.
    if (Error e = c.AddFieldsAt(1, urlField("url2812878347", "domain"))) return e;
    c.RemoveField("text2812878347");
    return Error();
  }),
              IsOk());
  EXPECT_EQ(fieldNames("fetcher_router"), (Names{"id", "domain", "fetcher", "created", "updated"}));
  ASSERT_THAT(drop(testing_util::kFetcherRouterId), IsOk());
  // Setting every rule to JSON null leaves each rule without a value, unlike the "" listRule that
  // links has after the full history.
  ASSERT_THAT(update(testing_util::kLinksId, [](Collection& c) {
    return c.SetProperties(R"({"createRule":null,"deleteRule":null,"listRule":null,"updateRule":null,"viewRule":null})");
  }),
              IsOk());
  // final_url comes back at field position 2, yet its column is appended at the end of the
  // physical columns, as the next two checks show.
  ASSERT_THAT(update(testing_util::kLinksId, [](Collection& c) { return c.AddFieldsAt(2, urlField("url3664684371", "final_url")); }),
              IsOk());
  EXPECT_EQ(columns("links"), (Names{"completed_phases", "created", "current_phase", "error_message", "id",
                                     "initial_url", "phase_results", "status", "updated", "final_url"}));
  EXPECT_EQ(fieldNames("links"), (Names{"id", "initial_url", "final_url", "status", "current_phase",
                                        "completed_phases", "phase_results", "error_message", "created", "updated"}));
  auto links = store_->FindCollection("links");
  ASSERT_THAT(links, IsOk());
  EXPECT_FALSE(links->listRule.has_value());
  // Dropping fetched_files removed its table along with its collection.
  EXPECT_TRUE(columns("fetched_files").empty());
}

TEST_P(TableSyncTest, OneTransactionForManySteps) {
  // The migration runner's shape: several steps in one transaction, rolled back together.
  Error boom = Error::New("boom");
  // Every step uses the same tx; a non-empty Error from the callback rolls all of them back
  // together.
  Error err = db_->Write([&](db::Tx& tx) -> Error {
    auto c = Collection::FromJSON(linksDef());
    if (!c.ok()) return c.error();
    if (Error e = store_->SaveCollection(*c, &tx)) return e;
    // Passing &tx lets the lookup see the collection saved earlier in this still-uncommitted
    // transaction.
    auto again = store_->FindCollection(testing_util::kLinksId, &tx);
    if (!again.ok()) return again.error();
    if (Error e = again->AddFieldsAt(1, urlField("url1622756214", "initial_url"))) return e;
    if (Error e = store_->SaveCollection(*again, &tx)) return e;
    auto rec = store_->FindCollection("links", &tx);
    if (!rec.ok()) return rec.error();
    // The record is built from the altered collection, so it already has the initial_url field set
    // below.
    Record r(*rec);
    r.SetText("initial_url", "https://example.com");
    if (Error e = store_->SaveRecord(r, &tx)) return e;
    // Fails only after every step has succeeded, so the rollback must undo a table creation, a
    // column addition and a record insert.
    return boom;
  });
  EXPECT_THAT(err, ErrorIs(boom));
  // After the rollback neither the table nor a cached collection remains, so nothing saved inside
  // the transaction reached the cache.
  EXPECT_TRUE(columns("links").empty());
  EXPECT_THAT(store_->FindCachedCollection("links"), ErrorIs(db::ErrNoRows));
}

TEST_P(TableSyncTest, CollectionChecksAndDeleteRules) {
  ASSERT_THAT(up(1, 13), IsOk());
  // Creating a second links after the history hits the case-insensitive name check.
  EXPECT_THAT(create(linksDef()), ErrorText("name: Collection name must be unique (case insensitive).."));
  auto links = store_->FindCollection("links");
  ASSERT_THAT(links, IsOk());
  // Refused while fetched_files still has a relation pointing at links.
  EXPECT_THAT(store_->DeleteCollection(*links),
              ErrorText("[links] failed to delete due to existing relation references: fetched_files"));
  // A copy with only the system flag set, never saved; getting the system error rather than the
  // relation error shows that flag is checked first.
  Collection sys = *links;
  sys.system = true;
  EXPECT_THAT(store_->DeleteCollection(sys), ErrorText("[links] system collections cannot be deleted"));

  // Each case is a definition whose creation must fail with exactly the given text; a definition
  // named _collections is reported as a duplicate name.
  struct Case {
    const char* name;
    std::string def;
    const char* error;
  } cases[] = {
      {"bad name", collectionDef("hxc_1", "bad name", {kIdField}),
       "name: Invalid collection name - must contain only letters, digits and underscores.."},
      {"reserved table", collectionDef("hxc_2", "_collections", {kIdField}),
       "name: Collection name must be unique (case insensitive).."},
      {"no id field", collectionDef("hxc_3", "noid", {textField("text1", "a")}),
       "fields: A collection needs exactly one primary key text field named \"id\".."},
      {"quote in field name", collectionDef("hxc_4", "q", {kIdField, textField("text2", "a\\\"b")}),
       "fields: Invalid field name \"a\\\"b\" - must contain only letters, digits and underscores.."},
      {"relation to nothing", collectionDef("hxc_5", "rel", {kIdField, R"({"id":"r1","name":"r","type":"relation","collectionId":"nope"})"}),
       "fields: The relation field \"r\" points to a missing collection.."},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(create(c.def), ErrorText(c.error));
  }
}

TEST_P(TableSyncTest, EachRuleIsStoredInItsOwnColumn) {
  ASSERT_THAT(up(1, 13), IsOk());
  auto links = store_->FindCollection("links");
  ASSERT_THAT(links, IsOk());
  Collection c = *links;
  // deleteRule is explicitly null while the other four rules get distinct values, so a rule
  // landing in the wrong column would show up.
  ASSERT_THAT(c.SetProperties(R"({"listRule":"status = 'a'","viewRule":"status = 'b'",)"
                              R"("createRule":"status = 'c'","updateRule":"status = 'd'","deleteRule":null})"),
              IsOk());
  ASSERT_THAT(store_->SaveCollection(c), IsOk());
  std::vector<std::string> stored;
  ASSERT_THAT(db_->Read([&](db::Conn& conn) -> Error {
    // COALESCE turns SQL NULL into the text 'NULL', so stored NULLs and stored strings can be
    // compared in one vector of strings.
    auto st = conn.Prepare(
        "SELECT COALESCE(listRule, 'NULL'), COALESCE(viewRule, 'NULL'), COALESCE(createRule, 'NULL'), "
        "COALESCE(updateRule, 'NULL'), COALESCE(deleteRule, 'NULL') FROM _collections WHERE name = 'links'");
    if (!st.ok()) return st.error();
    auto r = st->Step();
    if (!r.ok()) return r.error();
    for (int i = 0; i < 5; ++i) stored.emplace_back(st->ColumnText(i));
    return Error();
  }),
              IsOk());
  EXPECT_EQ(stored, (Names{"status = 'a'", "status = 'b'", "status = 'c'", "status = 'd'", "NULL"}));
  // The cached copy after the save carries the same rule values, with deleteRule having no value.
  auto reloaded = store_->FindCachedCollection("links");
  ASSERT_THAT(reloaded, IsOk());
  EXPECT_EQ((*reloaded)->viewRule, std::optional<std::string>("status = 'b'"));
  EXPECT_EQ((*reloaded)->deleteRule, std::nullopt);
}

TEST_P(TableSyncTest, IndexesAreRebuiltSafely) {
  std::string def = collectionDef("hxc_9", "notes", {kIdField, textField("text7", "title")});
  // Swaps the empty "indexes":[] text, which is 12 characters long, for a one-index list.
  def.replace(def.find(R"("indexes":[])"), 12,
              R"("indexes":["CREATE UNIQUE INDEX `idx_title` ON `notes` (`title` COLLATE NOCASE) WHERE `title` != ''"])");
  ASSERT_THAT(create(def), IsOk());
  // Rebuilt in the engine's own terms: quoted names; on PostgreSQL, letters compared without
  // case through lower().
  EXPECT_EQ(testing_util::IndexDefinition(*db_, "idx_title"),
            postgres() ? "CREATE UNIQUE INDEX idx_title ON public.notes USING btree (lower(title) NULLS FIRST) WHERE (title <> ''::text)"
                       : "CREATE UNIQUE INDEX \"idx_title\" ON \"notes\" (\"title\" COLLATE NOCASE) WHERE \"title\" != ''");
  // Anything beyond the index grammar is refused, never run.
  std::string evil = collectionDef("hxc_10", "evil", {kIdField});
  // A second statement after a semicolon is appended to an otherwise valid index statement.
  evil.replace(evil.find(R"("indexes":[])"), 12,
               R"("indexes":["CREATE INDEX i ON evil (id); DROP TABLE notes"])");
  Error err = create(evil);
  ASSERT_TRUE(err);
  // Matched as a substring because the full error text may carry more context.
  EXPECT_NE(err.Text().find("indexes: unsupported index statement"), std::string::npos) << err.Text();
  // The notes table still exists, so the DROP TABLE part never ran.
  EXPECT_FALSE(columns("notes").empty());
}

}  // namespace
}  // namespace ormund::records::testing

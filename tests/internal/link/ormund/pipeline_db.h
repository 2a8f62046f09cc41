// PipelineDB: a bootstrapped application over a temporary data directory holding the three
// collections of the link pipeline (links, fetcher_router, fetched_files) in their final form,
// with helpers to add links and routes. One per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ormund/core/app.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "tests/testing/temp_dir.h"

namespace testing_util {

// Schema of the links collection, in the form Collection::FromJSON parses: the id primary key, the
// URL, a four-value status select, the phase text, two JSON fields for completed phases and phase
// results, the error text and the created/updated autodates. Unlike the other two schemas, its
// rules are empty strings rather than null.
inline constexpr const char* kLinksCollection = R"json({
  "id": "hxc_449060851", "name": "links", "type": "base", "system": false, "indexes": [],
  "listRule": "", "viewRule": "", "createRule": "", "updateRule": "", "deleteRule": "",
  "fields": [
    {"autogeneratePattern":"[a-z0-9]{15}","hidden":false,"id":"text3208210256","max":15,"min":15,"name":"id","pattern":"^[a-z0-9]+$","presentable":false,"primaryKey":true,"required":true,"system":true,"type":"text"},
    {"exceptDomains":null,"hidden":false,"id":"url1622756214","name":"initial_url","onlyDomains":null,"presentable":false,"required":false,"system":false,"type":"url"},
    {"hidden":false,"id":"select2063623452","maxSelect":1,"name":"status","presentable":false,"required":false,"system":false,"type":"select","values":["pending","processing","completed","failed"]},
    {"autogeneratePattern":"","hidden":false,"id":"text363045327","max":0,"min":0,"name":"current_phase","pattern":"","presentable":false,"primaryKey":false,"required":false,"system":false,"type":"text"},
    {"hidden":false,"id":"json2838327819","maxSize":0,"name":"completed_phases","presentable":false,"required":false,"system":false,"type":"json"},
    {"hidden":false,"id":"json2412202360","maxSize":0,"name":"phase_results","presentable":false,"required":false,"system":false,"type":"json"},
    {"autogeneratePattern":"","hidden":false,"id":"text737763667","max":0,"min":0,"name":"error_message","pattern":"","presentable":false,"primaryKey":false,"required":false,"system":false,"type":"text"},
    {"hidden":false,"id":"autodate2990389176","name":"created","onCreate":true,"onUpdate":false,"presentable":false,"system":false,"type":"autodate"},
    {"hidden":false,"id":"autodate3332085495","name":"updated","onCreate":true,"onUpdate":true,"presentable":false,"system":false,"type":"autodate"}
  ]})json";

// Schema of fetcher_router: a domain text, a fetcher picked from four select values, and a JSON
// fetcher_config that AddRoute fills from text.
inline constexpr const char* kRoutesCollection = R"json({
  "id": "hxc_1691694954", "name": "fetcher_router", "type": "base", "system": false, "indexes": [],
  "listRule": null, "viewRule": null, "createRule": null, "updateRule": null, "deleteRule": null,
  "fields": [
    {"autogeneratePattern":"[a-z0-9]{15}","hidden":false,"id":"text3208210256","max":15,"min":15,"name":"id","pattern":"^[a-z0-9]+$","presentable":false,"primaryKey":true,"required":true,"system":true,"type":"text"},
    {"autogeneratePattern":"","hidden":false,"id":"text2812878347","max":0,"min":0,"name":"domain","pattern":"","presentable":false,"primaryKey":false,"required":false,"system":false,"type":"text"},
    {"hidden":false,"id":"select3904320448","maxSelect":1,"name":"fetcher","presentable":false,"required":false,"system":false,"type":"select","values":["youtube_downloader","nytime_searcher","archive_proxy","direct_access"]},
    {"hidden":false,"id":"json3529940900","maxSize":0,"name":"fetcher_config","presentable":false,"required":false,"system":false,"type":"json"},
    {"hidden":false,"id":"autodate2990389176","name":"created","onCreate":true,"onUpdate":false,"presentable":false,"system":false,"type":"autodate"},
    {"hidden":false,"id":"autodate3332085495","name":"updated","onCreate":true,"onUpdate":true,"presentable":false,"system":false,"type":"autodate"}
  ]})json";

// Schema of fetched_files: its link relation names the links collection by the id given in
// kLinksCollection, with cascadeDelete set. The constructor therefore saves the collections in
// this declaration order, so that links exists first.
inline constexpr const char* kFilesCollection = R"json({
  "id": "hxc_2970227609", "name": "fetched_files", "type": "base", "system": false, "indexes": [],
  "listRule": null, "viewRule": null, "createRule": null, "updateRule": null, "deleteRule": null,
  "fields": [
    {"autogeneratePattern":"[a-z0-9]{15}","hidden":false,"id":"text3208210256","max":15,"min":15,"name":"id","pattern":"^[a-z0-9]+$","presentable":false,"primaryKey":true,"required":true,"system":true,"type":"text"},
    {"cascadeDelete":true,"collectionId":"hxc_449060851","hidden":false,"id":"relation917281265","maxSelect":1,"minSelect":0,"name":"link","presentable":false,"required":false,"system":false,"type":"relation"},
    {"hidden":false,"id":"file2359244304","maxSelect":1,"maxSize":0,"mimeTypes":[],"name":"file","presentable":false,"protected":false,"required":false,"system":false,"thumbs":[],"type":"file"},
    {"hidden":false,"id":"autodate2990389176","name":"created","onCreate":true,"onUpdate":false,"presentable":false,"system":false,"type":"autodate"},
    {"hidden":false,"id":"autodate3332085495","name":"updated","onCreate":true,"onUpdate":true,"presentable":false,"system":false,"type":"autodate"}
  ]})json";

// The TempDir is declared before the App, so it is built first and its path can feed the config.
// On teardown the App is destroyed before the directory is removed.
class PipelineDB {
 public:
  // withCollections false leaves the data file without the three collections. With a
  // databaseUrl the data lives in that PostgreSQL database (the collections are made only when
  // it has none yet, so that several PipelineDBs may share one).
  explicit PipelineDB(bool withCollections = true, const std::string& databaseUrl = "") {
    ormund::core::AppConfig config;
    // Data goes to a subdirectory of the per-test temp dir, so tests never share files unless they
    // pass a databaseUrl.
    config.dataDir = dir.Join("hx_data");
    config.databaseUrl = databaseUrl;
    app = std::make_unique<ormund::core::App>(config);
    // Failures are recorded with EXPECT and construction carries on, so a broken bootstrap shows
    // up as later test failures rather than an abort here.
    auto err = app->Bootstrap();
    EXPECT_FALSE(err) << err.Text();
    // Only links is probed: if it is already cached (a shared PostgreSQL database set up by an
    // earlier PipelineDB), none of the three is created again. A database holding links but not
    // the other two would get neither.
    if (!withCollections || app->Records().FindCachedCollection("links").ok()) return;
    for (const char* def : {kLinksCollection, kRoutesCollection, kFilesCollection}) {
      auto c = ormund::records::Collection::FromJSON(def);
      EXPECT_TRUE(c.ok()) << c.error().Text();
      // A definition that fails to parse is skipped; the remaining ones are still saved.
      if (!c.ok()) continue;
      auto saveErr = app->Records().SaveCollection(*c);
      EXPECT_FALSE(saveErr) << saveErr.Text();
    }
  }
  // Runs while app is still alive; the members are destroyed afterwards, app before dir.
  ~PipelineDB() { app->ResetBootstrapState(); }

  ormund::records::Store& records() { return app->Records(); }

  // A new links record; returns its id ("" when the save failed).
  std::string AddLink(const std::string& url, const std::string& status = "") {
    auto r = records().NewRecord("links");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return "";
    r->SetText("initial_url", url);
    // Status is written even when it is the default "", so a link made without a status reads back
    // as "".
    r->SetText("status", status);
    auto err = records().SaveRecord(*r);
    EXPECT_FALSE(err) << err.Text();
    // The id is read after the save, and "" signals failure, so callers can tell a failed add
    // apart from a real id.
    return err ? "" : r->Id();
  }

  // A new route; config is JSON text written to fetcher_config, or nothing.
  std::string AddRoute(const std::string& domain, const std::string& fetcher,
                       std::optional<std::string> config = std::nullopt) {
    auto r = records().NewRecord("fetcher_router");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return "";
    r->SetText("domain", domain);
    r->SetText("fetcher", fetcher);
    // Without a config the field is left untouched rather than set to empty text.
    if (config) r->SetText("fetcher_config", *config);
    auto err = records().SaveRecord(*r);
    EXPECT_FALSE(err) << err.Text();
    return err ? "" : r->Id();
  }

  // Sets raw field texts of a stored link.
  void SetLinkField(const std::string& id, const std::string& field, const std::string& text) {
    auto r = records().FindRecordById("links", id);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    r->SetText(field, text);
    auto err = records().SaveRecord(*r);
    ASSERT_FALSE(err) << err.Text();
  }

  TempDir dir;
  std::unique_ptr<ormund::core::App> app;
};

}  // namespace testing_util

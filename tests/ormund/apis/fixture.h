// An application on a temporary data directory with the host's account collections and the
// program's three collections (links, fetcher_router, fetched_files, with their access rules),
// served by the host's router on a free loopback port. ApiFixture keeps its data in SQLite files;
// EngineApiFixture runs each TEST_P on both engines (INSTANTIATE_TEST_SUITE_P(Engines, Suite,
// testing_util::kBothEngines, testing_util::EngineName)), PostgreSQL in a database of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ormund/apis/router.h"
#include "ormund/auth/token.h"
#include "ormund/core/app.h"
#include "ormund/migrations/runner.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "tests/ormund/http/test_server.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/collections.h"
#include "tests/testing/engines.h"

namespace ormund::apis::testing {

using Json = nlohmann::json;
using http_test::Response;

// The primary key shared by every collection here: a required system text field of exactly 15
// lowercase letters or digits, with an autogenerate pattern of the same shape.
inline Json idField() {
  return Json::parse(R"({"id":"text3208210256","name":"id","type":"text","system":true,"required":true,
    "hidden":false,"presentable":false,"primaryKey":true,"min":15,"max":15,"pattern":"^[a-z0-9]+$",
    "autogeneratePattern":"[a-z0-9]{15}"})");
}
// Takes the list by value and appends two fields after the collection's own: created, set on
// create only, and updated, set on create and on every update.
inline Json autodates(Json fields) {
  fields.push_back(Json::parse(R"({"id":"autodate2990389176","name":"created","type":"autodate",
    "system":false,"hidden":false,"presentable":false,"onCreate":true,"onUpdate":false})"));
  fields.push_back(Json::parse(R"({"id":"autodate3332085495","name":"updated","type":"autodate",
    "system":false,"hidden":false,"presentable":false,"onCreate":true,"onUpdate":true})"));
  return fields;
}
// Builds an optional, visible, non-system field; each key in opts overwrites these defaults, so
// passing {"required", true} would replace the false set here.
inline Json field(const char* id, const char* name, const char* type, Json opts = Json::object()) {
  Json f = {{"id", id}, {"name", name}, {"type", type}, {"required", false}, {"system", false},
            {"hidden", false}, {"presentable", false}};
  for (auto& [k, v] : opts.items()) f[k] = v;
  return f;
}
// Shared by every plain text field below, none of them a primary key.
inline Json textOpts() {
  return {{"min", 0}, {"max", 0}, {"pattern", ""}, {"autogeneratePattern", ""}, {"primaryKey", false}};
}

// All five rules are empty strings; the route tests create links without a token and get 200,
// unlike the two collections below whose rules are null.
inline Json linksDef() {
  Json fields = Json::array({idField(),
      field("url1622756214", "initial_url", "url", {{"exceptDomains", nullptr}, {"onlyDomains", nullptr}}),
      field("select2063623452", "status", "select",
            {{"maxSelect", 1}, {"values", {"pending", "processing", "completed", "failed"}}}),
      field("text363045327", "current_phase", "text", textOpts()),
      field("json2838327819", "completed_phases", "json", {{"maxSize", 0}}),
      field("json2412202360", "phase_results", "json", {{"maxSize", 0}}),
      field("text737763667", "error_message", "text", textOpts())});
  return {{"id", testing_util::kLinksId}, {"name", "links"}, {"type", "base"}, {"system", false},
          {"fields", autodates(fields)}, {"indexes", Json::array()}, {"listRule", ""},
          {"viewRule", ""}, {"createRule", ""}, {"updateRule", ""}, {"deleteRule", ""}};
}
// Null rules: in the realtime tests only a superuser client hears changes to this collection, and
// an anonymous one hears none.
inline Json routerDef() {
  Json fields = Json::array({idField(), field("text2812878347", "domain", "text", textOpts()),
      field("select3904320448", "fetcher", "select",
            {{"maxSelect", 1},
             {"values", {"youtube_downloader", "nytime_searcher", "archive_proxy", "direct_access"}}}),
      field("json3529940900", "fetcher_config", "json", {{"maxSize", 0}})});
  return {{"id", testing_util::kFetcherRouterId}, {"name", "fetcher_router"}, {"type", "base"}, {"system", false},
          {"fields", autodates(fields)}, {"indexes", Json::array()}, {"listRule", nullptr},
          {"viewRule", nullptr}, {"createRule", nullptr}, {"updateRule", nullptr},
          {"deleteRule", nullptr}};
}
// The relation points at links through kLinksId with cascadeDelete on, so deleting a link also
// deletes its fetched files; the record events test sees both deletions.
inline Json fetchedDef() {
  Json fields = Json::array({idField(),
      field("relation917281265", "link", "relation",
            {{"collectionId", testing_util::kLinksId}, {"maxSelect", 1}, {"minSelect", 0}, {"cascadeDelete", true}}),
      field("file2359244304", "file", "file",
            {{"maxSelect", 1}, {"maxSize", 0}, {"mimeTypes", Json::array()}, {"protected", false},
             {"thumbs", Json::array()}})});
  return {{"id", testing_util::kFetchedFilesId}, {"name", "fetched_files"}, {"type", "base"}, {"system", false},
          {"fields", autodates(fields)}, {"indexes", Json::array()}, {"listRule", nullptr},
          {"viewRule", nullptr}, {"createRule", nullptr}, {"updateRule", nullptr},
          {"deleteRule", nullptr}};
}

// Builds a fresh app, its collections, a router and a server for each test; engine() is read once,
// at the start of SetUp, so subclasses pick the engine by overriding it.
class ApiFixture : public ::testing::Test {
 protected:
  virtual db::Engine engine() const { return db::Engine::Sqlite; }

  void SetUp() override {
    data_ = std::make_unique<testing_util::EngineData>(engine());
    // Skip() turns the test into a skip carrying the PostgreSQL skip message rather than a
    // failure; any other setup error fails here.
    if (data_->Skip()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
    ASSERT_EQ(data_->Error(), "");
    core::AppConfig cfg;
    cfg.dataDir = dir_.Join("hx_data");
    // An empty URL (SQLite) keeps the data in files under dataDir; a non-empty one points the app
    // at PostgreSQL and raises its open connection limit to 8.
    cfg.databaseUrl = data_->Url();
    if (!cfg.databaseUrl.empty()) cfg.dataMaxOpen = 8;  // many tests share one server
    app_ = std::make_unique<core::App>(cfg);
    ASSERT_THAT(app_->Bootstrap(), testing_util::IsOk());
    // The host's collections, _superusers and users among them, come from the system migrations;
    // the program's three are saved after them, links before fetched_files, whose relation names
    // links' id.
    ASSERT_THAT(migrations::RunSystemMigrations(*app_), testing_util::IsOk());
    for (const Json& def : {linksDef(), routerDef(), fetchedDef()}) ASSERT_THAT(createCollection(def), testing_util::IsOk());
    // The router is built only once every collection exists, and the server is then started on the
    // built router.
    auto r = NewRouter(*app_, RouterOptions{});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    router_ = std::move(*r);
    ASSERT_THAT(router_->Build(), testing_util::IsOk());
    server_ = std::make_unique<http_test::TestServer>(*router_);
  }
  void TearDown() override {
    // Teardown goes from the outside in: the server stops before the router it serves is freed,
    // and background record work finishes while the app is still whole.
    server_.reset();
    router_.reset();
    if (app_ && app_->IsBootstrapped()) app_->Records().WaitBackground();
    // As at the process's end: on a database server the node stops listening to the others
    // before its data closes.
    if (app_) {
      core::TerminateEvent e(*app_);
      (void)app_->OnTerminate().Trigger(e);
    }
  }

  // Goes through the JSON form, so each definition is parsed by FromJSON and saved like any
  // collection; the first error is returned.
  Error createCollection(const Json& def) {
    auto c = records::Collection::FromJSON(def.dump());
    if (!c.ok()) return c.error();
    return app_->Records().SaveCollection(*c);
  }

  // A request; `token` adds an Authorization header; a JSON body gets its Content-Type.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "", std::vector<std::string> headers = {}, int timeoutMs = 5000) {
    // The token is sent as the whole header value, with nothing in front of it.
    if (!token.empty()) headers.push_back("Authorization: " + token);
    if (!body.empty()) {
      bool typed = false;
      // A caller's own Content-Type, matched case-sensitively at the start of a header, wins; a
      // non-empty body without one is sent as JSON, and an empty body gets none.
      for (const auto& h : headers) typed |= h.rfind("Content-Type:", 0) == 0;
      if (!typed) headers.push_back("Content-Type: application/json");
    }
    return http_test::Do(server_->port(), method, target, headers, body, timeoutMs);
  }
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing a
  // parse error.
  static Json J(const Response& r) { return Json::parse(r.body, nullptr, false); }

  // An account of an auth collection, saved through the store.
  records::Record CreateAccount(const std::string& collection, const std::string& email,
                                const std::string& password) {
    auto rec = app_->Records().NewRecord(collection);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(rec.ok());
    rec->SetText("email", email);
    rec->SetText("password", password);
    rec->SetText("tokenKey", "k" + std::string(49, 'a') + email.substr(0, 1));
    EXPECT_THAT(app_->Records().SaveRecord(*rec), testing_util::IsOk());
    return *rec;
  }
  std::string SuperuserToken() {
    // The account is created on the first call only; later calls in the same test reuse its token.
    if (superuserToken_.empty()) {
      auto su = CreateAccount("_superusers", "admin@example.com", "password123");
      auto t = auth::NewAuthToken(*app_, su);
      EXPECT_TRUE(t.ok()) << t.error().Text();
      superuserToken_ = *t;
    }
    return superuserToken_;
  }

  // Declared first so it is destroyed last: the data directory outlives everything that writes to
  // it.
  testing_util::TempDir dir_;
  std::unique_ptr<testing_util::EngineData> data_;  // before app_: the database outlives it
  std::unique_ptr<core::App> app_;
  // router_ and server_ are reset by hand in TearDown, server first.
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http_test::TestServer> server_;
  std::string superuserToken_;
};

// Runs each TEST_P once per engine; engine() returns the test parameter, which SetUp reads.
class EngineApiFixture : public ApiFixture, public ::testing::WithParamInterface<db::Engine> {
 protected:
  db::Engine engine() const override { return GetParam(); }
  // For expectations that differ between the engines.
  bool postgres() const { return GetParam() == db::Engine::Postgres; }
};

}  // namespace ormund::apis::testing

// Running one test body on both database engines: the parameter values and names of a
// value-parametrised suite, a fresh Database on either engine (PostgreSQL tests skip when no test
// server is configured), and catalogue lookups that tests make without caring which engine holds
// the tables. Header-only, so that it needs only the tests' own link of ormund.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ormund/db/database.h"
#include "tests/testing/postgres.h"
#include "tests/testing/temp_dir.h"

namespace testing_util {

// INSTANTIATE_TEST_SUITE_P(Engines, SomeTest, kBothEngines, EngineName);
inline const auto kBothEngines = ::testing::Values(ormund::db::Engine::Sqlite, ormund::db::Engine::Postgres);
inline std::string EngineName(const ::testing::TestParamInfo<ormund::db::Engine>& i) {
  return i.param == ormund::db::Engine::Sqlite ? "Sqlite" : "Postgres";
}

// Where a test keeps its data on an engine: a file of dir on SQLite, a database of its own on the
// PostgreSQL test server. Check Skip() first: a PostgreSQL test without a server skips.
class EngineData {
 public:
  explicit EngineData(ormund::db::Engine engine) : engine_(engine) {
    if (engine == ormund::db::Engine::Postgres && !PostgresTestDb::ServerUrl().empty()) {
      pg_ = std::make_unique<PostgresTestDb>();
    }
  }
  bool Skip() const { return engine_ == ormund::db::Engine::Postgres && !pg_; }
  // "" when the data is ready; else why not.
  std::string Error() const { return pg_ ? pg_->error() : ""; }
  // The PostgreSQL URL, "" on SQLite.
  std::string Url() const { return pg_ ? pg_->url() : ""; }

  // Options of a Database on the engine: file (in dir) on SQLite, the test's database otherwise.
  ormund::db::Options Options(const TempDir& dir, const std::string& file) const {
    ormund::db::Options o;
    if (pg_) {
      o.url = pg_->url();
      o.maxOpen = 8;  // many tests share one server
    } else {
      o.path = dir.Join(file);
    }
    return o;
  }

 private:
  ormund::db::Engine engine_;
  std::unique_ptr<PostgresTestDb> pg_;
};

// The columns of a table in their order, without the engine's hidden row order key.
inline std::vector<std::string> TableColumns(ormund::db::Database& db, const std::string& table) {
  std::vector<std::string> out;
  const bool pg = db.engine() == ormund::db::Engine::Postgres;
  const char* sql = pg ? "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
                         "AND table_name = ? AND column_name <> '_rowid_' ORDER BY ordinal_position"
                       : "SELECT name FROM pragma_table_info(?)";
  ormund::Error err = db.Read([&](ormund::db::Conn& c) -> ormund::Error {
    auto st = c.Prepare(sql);
    if (!st.ok()) return st.error();
    st->BindText(1, table);
    for (;;) {
      auto r = st->Step();
      if (!r.ok()) return r.error();
      if (!*r) return ormund::Error();
      out.emplace_back(st->ColumnText(0));
    }
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// The definition of an index as the engine keeps it ("" when there is none): SQLite's statement
// text, PostgreSQL's pg_get_indexdef.
inline std::string IndexDefinition(ormund::db::Database& db, const std::string& index) {
  std::string out;
  const bool pg = db.engine() == ormund::db::Engine::Postgres;
  const char* sql = pg ? "SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?"
                       : "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?";
  ormund::Error err = db.Read([&](ormund::db::Conn& c) -> ormund::Error {
    auto st = c.Prepare(sql);
    if (!st.ok()) return st.error();
    st->BindText(1, index);
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (*r) out = std::string(st->ColumnText(0));
    return ormund::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// Whether a table exists.
inline bool TableExists(ormund::db::Database& db, const std::string& table) {
  return !TableColumns(db, table).empty();
}

}  // namespace testing_util

/*
 * Checks the SQL text each Dialect produces by running one table of cases through both the SQLite
 * and the PostgreSQL dialect and comparing every result with an exact expected string. Each case
 * holds a callable that takes a Dialect, so the same call is made on both engines and a mismatch
 * is reported under the case's name. A second test checks two things. DialectFor must return the
 * same single object per engine as SqliteDialect and PostgresDialect, and PostgreSQL's setup
 * script must define the helper functions its pieces call and hold no parameter marker.
 */
#include "ormund/query/dialect/dialect.h"

#include <gtest/gtest.h>

#include <functional>

namespace ormund::query {
namespace {

// Each piece in both dialects: SQLite's text is the host's established statement, byte for byte;
// PostgreSQL's is the one that gives the same result there.
TEST(DialectTest, PiecesOfBothEngines) {
  using Piece = std::function<std::string(const Dialect&)>;
  struct Case {
    const char* name;
    // Pieces that return something other than std::string are wrapped in std::string inside their
    // lambdas, so every row compares by value in EXPECT_EQ rather than by pointer.
    Piece piece;
    const char* sqlite;
    const char* postgres;
  } cases[] = {
      {"text type", [](const Dialect& d) { return std::string(d.Type(ColumnType::Text)); }, "TEXT", "TEXT"},
      {"number type", [](const Dialect& d) { return std::string(d.Type(ColumnType::Number)); }, "NUMERIC",
       "DOUBLE PRECISION"},
      {"bool type", [](const Dialect& d) { return std::string(d.Type(ColumnType::Bool)); }, "BOOLEAN", "BOOLEAN"},
      {"json kept as text", [](const Dialect& d) { return std::string(d.Type(ColumnType::Json)); }, "JSON", "TEXT"},
      {"integer type", [](const Dialect& d) { return std::string(d.Type(ColumnType::Integer)); }, "INTEGER",
       "BIGINT"},
      {"random id", [](const Dialect& d) { return std::string(d.RandomIdDefault()); },
       "('r'||lower(hex(randomblob(7))))", "('r'||substr(md5(gen_random_uuid()::text), 1, 14))"},
      {"now", [](const Dialect& d) { return std::string(d.NowDefault()); }, "(strftime('%Y-%m-%d %H:%M:%fZ'))",
       "(to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') || 'Z')"},
      {"row order column", [](const Dialect& d) { return std::string(d.RowIdColumnDef()); }, "",
       ", \"_rowid_\" BIGSERIAL UNIQUE NOT NULL"},
      {"declared mixed-case name", [](const Dialect& d) { return d.DeclaredName("listRule"); }, "\"listRule\"",
       "\"listrule\""},
      {"index column", [](const Dialect& d) { return d.IndexColumn("\"a\"", "", ""); }, "\"a\"",
       "\"a\" NULLS FIRST"},
      {"index nocase desc", [](const Dialect& d) { return d.IndexColumn("\"a\"", "NOCASE", " DESC"); },
       "\"a\" COLLATE NOCASE DESC", "(lower(\"a\")) DESC NULLS LAST"},
      {"index rtrim", [](const Dialect& d) { return d.IndexColumn("\"a\"", "RTRIM", ""); }, "\"a\" COLLATE RTRIM",
       "(rtrim(\"a\")) NULLS FIRST"},
      {"index binary asc", [](const Dialect& d) { return d.IndexColumn("\"a\"", "BINARY", " ASC"); },
       "\"a\" COLLATE BINARY ASC", "\"a\" COLLATE \"C\" ASC NULLS FIRST"},
      {"sort ascending", [](const Dialect& d) { return std::string(d.SortOrder(false)); }, " ASC",
       " ASC NULLS FIRST"},
      {"sort descending", [](const Dialect& d) { return std::string(d.SortOrder(true)); }, " DESC",
       " DESC NULLS LAST"},
      {"count tables", [](const Dialect& d) { return std::string(d.CountTablesNamed()); },
       "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND name = ? COLLATE NOCASE",
       "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() AND "
       "lower(table_name) = lower(?)"},
      {"table exists", [](const Dialect& d) { return d.TableExists("_migrations"); },
       "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_migrations'",
       "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = "
       "'_migrations'"},
      {"optimize", [](const Dialect& d) { return std::string(d.Optimize()); }, "PRAGMA optimize", ""},
      {"data version", [](const Dialect& d) { return std::string(d.DataVersion()); }, "PRAGMA data_version", ""},
      {"secure delete on", [](const Dialect& d) { return std::string(d.SecureDelete(true)); },
       "PRAGMA secure_delete = ON", ""},
      {"secure delete off", [](const Dialect& d) { return std::string(d.SecureDelete(false)); },
       "PRAGMA secure_delete = OFF", ""},
      {"row id", [](const Dialect& d) { return d.RowId("\"links\""); }, "\"links\"._rowid_", "\"links\"._rowid_"},
      {"row id name", [](const Dialect& d) { return std::string(d.RowIdName()); }, "rowid", "_rowid_"},
      {"caseless equals", [](const Dialect& d) { return d.EqualsIgnoringCase("name", "?1"); },
       "name = ?1 COLLATE NOCASE", "lower(name) = lower(?1)"},
      {"is not", [](const Dialect& d) { return std::string(d.IsNot()); }, " IS NOT ", " IS DISTINCT FROM "},
      {"like", [](const Dialect& d) { return std::string(d.Like(false)); }, " LIKE ", " ILIKE "},
      {"not like", [](const Dialect& d) { return std::string(d.Like(true)); }, " NOT LIKE ", " NOT ILIKE "},
      {"as text", [](const Dialect& d) { return d.AsText("\"n\""); }, "\"n\"", "CAST(\"n\" AS TEXT)"},
      {"true", [](const Dialect& d) { return std::string(d.True()); }, "1", "true"},
      {"false", [](const Dialect& d) { return std::string(d.False()); }, "0", "false"},
      {"join in order", [](const Dialect& d) { return std::string(d.JoinInOrder()); }, " CROSS JOIN ", " JOIN "},
      {"join each", [](const Dialect& d) { return d.JoinEach("f(t.c)", "__j1"); }, " JOIN f(t.c) __j1",
       " CROSS JOIN f(t.c) __j1"},
      {"limit", [](const Dialect& d) { return std::string(d.LimitOffset()); }, "LIMIT ? OFFSET ?",
       "LIMIT NULLIF(?, -1) OFFSET ?"},
      {"json each", [](const Dialect& d) { return d.JsonEach("?"); }, "json_each(?)", "ormund_json_each(?)"},
      {"json extract", [](const Dialect& d) { return d.JsonExtract("c"); },
       "(CASE WHEN json_valid(c) THEN json_extract(c, ?) END)", "(ormund_json(c) #>> CAST(? AS TEXT[]))"},
      {"json path",
       [](const Dialect& d) { return d.JsonPath({{"a", false}, {"0", true}, {"q\"\\", false}}); },
       "$.\"a\"[0].\"q\"\\\"", "{\"a\",\"0\",\"q\\\"\\\\\"}"},
      {"json empty path", [](const Dialect& d) { return d.JsonPath({}); }, "$", "{}"},
      {"json items or null", [](const Dialect& d) { return d.JsonItemsOrNull("c"); },
       "CASE WHEN json_valid(c) AND json_type(c) = 'array' AND json_array_length(c) > 0 THEN c ELSE '[null]' END",
       "CASE WHEN json_array_length(ormund_json_array(c)) > 0 THEN c ELSE '[null]' END"},
      {"json array or empty", [](const Dialect& d) { return d.JsonArrayOrEmpty("c"); },
       "CASE WHEN json_valid(c) THEN c ELSE '[]' END", "CASE WHEN ormund_json(c) IS NOT NULL THEN c ELSE '[]' END"},
      {"json array length", [](const Dialect& d) { return d.JsonArrayLength("c"); },
       "(CASE WHEN json_valid(c) AND json_type(c) = 'array' THEN json_array_length(c) ELSE 0 END)",
       "COALESCE(json_array_length(ormund_json_array(c)), 0)"},
      {"to list", [](const Dialect& d) { return d.ToJsonList("c"); },
       "CASE WHEN c IS NULL OR c = '' THEN '[]' WHEN json_valid(c) AND json_type(c) = 'array' THEN c ELSE "
       "json_array(c) END",
       "CASE WHEN c IS NULL OR c = '' THEN '[]' WHEN ormund_json_array(c) IS NOT NULL THEN c ELSE "
       "CAST(json_build_array(c) AS TEXT) END"},
      {"from list", [](const Dialect& d) { return d.FromJsonList("c"); },
       "CASE WHEN json_valid(c) AND json_type(c) = 'array' THEN COALESCE(json_extract(c, '$[#-1]'), '') ELSE "
       "COALESCE(c, '') END",
       "CASE WHEN ormund_json_array(c) IS NOT NULL THEN COALESCE(ormund_json_array(c) ->> -1, '') ELSE "
       "COALESCE(c, '') END"},
      {"hour", [](const Dialect& d) { return d.HourOf("created"); }, "strftime('%Y-%m-%d %H:00:00', created)",
       "CASE WHEN created ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:' THEN substr(created, 1, 10) || ' ' || "
       "substr(created, 12, 2) || ':00:00' END"},
  };
  // Every row is run against both dialects, and the trace adds the row's name to any failure. The
  // two checks are separate so that one engine's mismatch does not hide the other's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.piece(SqliteDialect()), c.sqlite);
    // As a worked row, the json path case passes a name a, an index 0 and a name holding a quote
    // and a backslash. SQLite must give a dollar-rooted path with quoted names and a bracketed
    // index, and PostgreSQL a text-array literal with the quote and backslash escaped again. The
    // empty path becomes $ and {} respectively.
    EXPECT_EQ(c.piece(PostgresDialect()), c.postgres);
  }
}

// Compares addresses, not contents: DialectFor must hand back the very objects SqliteDialect and
// PostgresDialect return, so every caller on either route shares one instance per engine.
TEST(DialectTest, OneInstancePerEngine) {
  EXPECT_EQ(&DialectFor(Engine::Sqlite), &SqliteDialect());
  EXPECT_EQ(&DialectFor(Engine::Postgres), &PostgresDialect());
  // engine() must report the engine each instance belongs to, matching the key DialectFor was
  // asked with.
  EXPECT_EQ(SqliteDialect().engine(), Engine::Sqlite);
  EXPECT_EQ(PostgresDialect().engine(), Engine::Postgres);
  // SQLite gets an empty setup script; only PostgreSQL needs helper functions created first.
  EXPECT_EQ(SqliteDialect().Setup(), "");
  // The helpers the PostgreSQL pieces call are what its setup creates.
  const std::string setup(PostgresDialect().Setup());
  // Each name ends with an opening parenthesis, so ormund_json( cannot be satisfied by the
  // definition of ormund_json_array( or ormund_json_each(, which share its prefix.
  for (const char* fn : {"ormund_json(", "ormund_json_array(", "ormund_json_each("}) {
    // Streaming fn makes the failure name the helper whose definition is missing.
    EXPECT_NE(setup.find(std::string("CREATE OR REPLACE FUNCTION ") + fn), std::string::npos) << fn;
  }
  // No parameter marker: the engine rewrites "?" to "$N" in every statement it runs.
  EXPECT_EQ(setup.find('?'), std::string::npos);
}

}  // namespace
}  // namespace ormund::query

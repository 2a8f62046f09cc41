// PostgreSQL's pieces, chosen so that queries give what SQLite's give:
// - JSON is kept in TEXT columns, so that a stored JSON text reads back byte for byte as written
//   (JSONB would reorder keys and respace it); it is parsed where a query looks inside, through
//   ormund_json()/ormund_json_array(), which give null for text that is no JSON (SQLite's
//   json_valid guards) instead of failing the statement. They parse to json, not jsonb, so that
//   an object or list taken out of a value keeps its text as stored, as SQLite's functions do.
// - Tables get a hidden "_rowid_" BIGSERIAL: the insertion order SQLite's row id gives, which
//   sorts and pages use as the last key; no field can take that name.
// - Case-insensitive comparison is lower() on both sides; LIKE is ILIKE over text.
// - A limit of -1 (SQLite: none) becomes null (PostgreSQL: none).
#include "ormund/query/dialect/dialect.h"

#include "ormund/db/database.h"

namespace ormund::query {
namespace {

// Created once per database (idempotent; run under the migrations lock, since two sessions
// replacing one function at once can fail).
constexpr std::string_view kSetup = R"sql(
CREATE OR REPLACE FUNCTION ormund_json(t text) RETURNS json
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $f$
BEGIN
  RETURN t::json;
EXCEPTION WHEN others THEN
  RETURN NULL;
END
$f$;
CREATE OR REPLACE FUNCTION ormund_json_array(t text) RETURNS json
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $f$
  SELECT CASE WHEN json_typeof(j) = 'array' THEN j END FROM (SELECT ormund_json(t) AS j) s
$f$;
CREATE OR REPLACE FUNCTION ormund_json_each(t text) RETURNS TABLE (value text, key bigint)
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $f$
  SELECT e.v #>> '{}', e.k - 1 FROM json_array_elements(ormund_json_array(t)) WITH ORDINALITY AS e(v, k)
$f$;
)sql";

class Postgres final : public Dialect {
 public:
  Engine engine() const override { return Engine::Postgres; }

  std::string_view Type(ColumnType t) const override {
    switch (t) {
      case ColumnType::Text: return "TEXT";
      case ColumnType::Number: return "DOUBLE PRECISION";
      case ColumnType::Bool: return "BOOLEAN";
      case ColumnType::Json: return "TEXT";
      case ColumnType::Integer: return "BIGINT";
    }
    return "TEXT";
  }
  std::string_view RandomIdDefault() const override { return "('r'||substr(md5(gen_random_uuid()::text), 1, 14))"; }
  std::string_view NowDefault() const override {
    return "(to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') || 'Z')";
  }
  // Unique, so that finding a row again by it (the deferred join of a page) uses an index.
  std::string_view RowIdColumnDef() const override { return ", \"_rowid_\" BIGSERIAL UNIQUE NOT NULL"; }
  std::string DeclaredName(std::string_view name) const override {
    std::string folded(name);
    for (auto& ch : folded) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return db::QuoteIdent(folded);
  }
  std::string IndexColumn(std::string_view expr, std::string_view collation,
                          std::string_view order) const override {
    const std::string e(expr);
    std::string out = e;
    if (collation == "NOCASE") out = "(lower(" + e + "))";
    if (collation == "RTRIM") out = "(rtrim(" + e + "))";
    if (collation == "BINARY") out = e + " COLLATE \"C\"";
    return out + (order == " DESC" ? " DESC NULLS LAST" : std::string(order) + " NULLS FIRST");
  }
  std::string_view Setup() const override { return kSetup; }

  std::string_view CountTablesNamed() const override {
    return "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() AND "
           "lower(table_name) = lower(?)";
  }
  std::string TableExists(std::string_view name) const override {
    return "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = '" +
           std::string(name) + "'";
  }
  // Autovacuum keeps the statistics.
  std::string_view Optimize() const override { return ""; }
  std::string_view DataVersion() const override { return ""; }
  // No such switch: deleted row versions stay in the pages until vacuumed.
  std::string_view SecureDelete(bool) const override { return ""; }

  std::string RowId(std::string_view ref) const override { return std::string(ref) + "._rowid_"; }
  std::string_view RowIdName() const override { return "_rowid_"; }
  std::string EqualsIgnoringCase(std::string_view a, std::string_view b) const override {
    return "lower(" + std::string(a) + ") = lower(" + std::string(b) + ")";
  }
  std::string_view IsNot() const override { return " IS DISTINCT FROM "; }
  std::string_view Like(bool negate) const override { return negate ? " NOT ILIKE " : " ILIKE "; }
  std::string AsText(std::string_view expr) const override { return "CAST(" + std::string(expr) + " AS TEXT)"; }
  // SQLite's nulls are the smallest values; here they sort as the largest unless told.
  std::string_view SortOrder(bool descending) const override {
    return descending ? " DESC NULLS LAST" : " ASC NULLS FIRST";
  }
  std::string_view True() const override { return "true"; }
  std::string_view False() const override { return "false"; }
  // CROSS JOIN takes no ON here; the planner chooses the order.
  std::string_view JoinInOrder() const override { return " JOIN "; }
  // A function in FROM sees the tables before it.
  std::string JoinEach(std::string_view source, std::string_view alias) const override {
    return " CROSS JOIN " + std::string(source) + " " + std::string(alias);
  }
  std::string_view LimitOffset() const override { return "LIMIT NULLIF(?, -1) OFFSET ?"; }

  std::string JsonEach(std::string_view array) const override {
    return "ormund_json_each(" + std::string(array) + ")";
  }
  std::string JsonExtract(std::string_view col) const override {
    return "(ormund_json(" + std::string(col) + ") #>> CAST(? AS TEXT[]))";
  }
  // A text array literal: every key double-quoted, its quotes and backslashes escaped.
  std::string JsonPath(const std::vector<JsonPathStep>& steps) const override {
    std::string path = "{";
    for (size_t i = 0; i < steps.size(); i++) {
      if (i) path += ',';
      path += '"';
      for (char ch : steps[i].key) {
        if (ch == '"' || ch == '\\') path += '\\';
        path += ch;
      }
      path += '"';
    }
    return path + "}";
  }
  std::string JsonItemsOrNull(std::string_view col) const override {
    const std::string c(col);
    return "CASE WHEN json_array_length(ormund_json_array(" + c + ")) > 0 THEN " + c + " ELSE '[null]' END";
  }
  std::string JsonArrayOrEmpty(std::string_view col) const override {
    const std::string c(col);
    return "CASE WHEN ormund_json(" + c + ") IS NOT NULL THEN " + c + " ELSE '[]' END";
  }
  std::string JsonArrayLength(std::string_view col) const override {
    return "COALESCE(json_array_length(ormund_json_array(" + std::string(col) + ")), 0)";
  }
  std::string ToJsonList(std::string_view col) const override {
    const std::string c(col);
    return "CASE WHEN " + c + " IS NULL OR " + c + " = '' THEN '[]' WHEN ormund_json_array(" + c +
           ") IS NOT NULL THEN " + c + " ELSE CAST(json_build_array(" + c + ") AS TEXT) END";
  }
  std::string FromJsonList(std::string_view col) const override {
    const std::string c(col);
    return "CASE WHEN ormund_json_array(" + c + ") IS NOT NULL THEN COALESCE(ormund_json_array(" + c +
           ") ->> -1, '') ELSE COALESCE(" + c + ", '') END";
  }

  // Text surgery rather than a cast: a value that is no time gives null, not an error, and the
  // expression is immutable, so that an index can hold it.
  std::string HourOf(std::string_view col) const override {
    const std::string c(col);
    return "CASE WHEN " + c + " ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:' THEN substr(" + c +
           ", 1, 10) || ' ' || substr(" + c + ", 12, 2) || ':00:00' END";
  }

  bool FailedStatementSpoilsTransaction() const override { return true; }

  // The one-pass page compares values in SQLite's order; here the engine's ORDER BY ... LIMIT
  // always serves (a top-N sort keeps only the page).
  bool SortsEveryRow(db::Conn&, const std::string&) const override { return false; }
};

}  // namespace

const Dialect& PostgresDialect() {
  static const Postgres d;
  return d;
}

}  // namespace ormund::query

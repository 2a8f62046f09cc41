// Dialect: the pieces of SQL that differ between database engines, one instance per engine.
// Callers build statements from these pieces and never ask which engine they run on. Each piece is
// SQL text around the SQL expressions it is given (already quoted identifiers or expressions);
// values are never inlined: a "?" in a piece is a parameter the caller binds, in the order the
// piece's comment gives. SQLite's pieces are the host's established statements, byte for byte.
// Thread-safe: the instances are immutable, shared by all threads (SortsEveryRow keeps a cache
// behind a mutex).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ormund/query/dialect/engine.h"

namespace ormund::db {
class Conn;
class Database;
}  // namespace ormund::db

namespace ormund::query {

// The kinds of column the host declares.
enum class ColumnType {
  Text,     // text, also dates in their stored form
  Number,   // a number field (integers and reals)
  Bool,     // a boolean field
  Json,     // JSON kept as the text written (lists, the json field, definitions)
  Integer,  // a whole number of 64 bits (levels, times in microseconds)
};

// One step of a JSON path: an object key, or an array index (decimal digits).
struct JsonPathStep {
  std::string key;
  bool index = false;
};

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual Engine engine() const = 0;

  // ---- schema ----

  // The type name of a column ("TEXT", "NUMERIC", ...), to which the caller adds its constraints.
  virtual std::string_view Type(ColumnType t) const = 0;
  // The default of a text primary key: "r" and 14 random lowercase hex digits.
  virtual std::string_view RandomIdDefault() const = 0;
  // The default of a time column: now in the stored form ("2025-11-24 13:41:31.123Z").
  virtual std::string_view NowDefault() const = 0;
  // Column definitions appended to a table's (", ..." or ""): the row order key that RowId names
  // where the engine has none of its own. Readers of "SELECT *" skip it (no field has its name).
  virtual std::string_view RowIdColumnDef() const = 0;
  // A column name as a table declares it when statements name the column without quotes
  // (listRule): quoted, and folded where the engine folds unquoted names.
  virtual std::string DeclaredName(std::string_view name) const = 0;
  // An index entry over expr (a column or an expression), with collation "NOCASE", "BINARY",
  // "RTRIM" (upper case) or "" for none, and order " ASC", " DESC" or "" (ascending); nulls sit
  // where SortOrder puts them, so that the index serves such sorts.
  virtual std::string IndexColumn(std::string_view expr, std::string_view collation,
                                  std::string_view order) const = 0;
  // Script that creates what the other pieces rely on (helper functions), run once per database
  // before the host's first statement (idempotent); "" when nothing is needed.
  virtual std::string_view Setup() const = 0;

  // ---- catalogue and maintenance ----

  // "count of tables and views named ? (any case)": one row, one column.
  virtual std::string_view CountTablesNamed() const = 0;
  // A statement giving a row when the table of this name exists (a fixed, safe identifier).
  virtual std::string TableExists(std::string_view name) const = 0;
  // Statistics upkeep after a schema change; "" when there is none.
  virtual std::string_view Optimize() const = 0;
  // Overwrite deleted content with zeros from here on (on) or no more (off); "" when the engine
  // has no such switch.
  virtual std::string_view SecureDelete(bool on) const = 0;
  // A statement giving one row, one integer, which changes whenever another connection has
  // committed since this connection last read it (and never for this connection's own writes);
  // "" when the engine has none.
  virtual std::string_view DataVersion() const = 0;

  // ---- expressions ----

  // The row order key of a table or alias: insertion order, the cheapest key to find a row by.
  virtual std::string RowId(std::string_view ref) const = 0;
  // The unqualified name of the row order key.
  virtual std::string_view RowIdName() const = 0;
  // "a equals b, letters compared without case".
  virtual std::string EqualsIgnoringCase(std::string_view a, std::string_view b) const = 0;
  // The operator between two values that are "not the same", null being a value (with spaces).
  virtual std::string_view IsNot() const = 0;
  // The LIKE operator (with spaces), "NOT" form when negate; letters match without case.
  virtual std::string_view Like(bool negate) const = 0;
  // expr as text where the engine compares only text with text (LIKE, "= ''", COALESCE(x, '')).
  virtual std::string AsText(std::string_view expr) const = 0;
  // The direction of a sort key (with a leading space): nulls first when ascending, last when
  // descending.
  virtual std::string_view SortOrder(bool descending) const = 0;
  // The constants true and false as conditions ("1"/"0", "true"/"false").
  virtual std::string_view True() const = 0;
  virtual std::string_view False() const = 0;
  // The join (with spaces) whose ON follows, which keeps the tables' loop order as written.
  virtual std::string_view JoinInOrder() const = 0;
  // A join of every row to the items of a table source that refers to earlier tables (JsonEach),
  // named alias; no ON follows.
  virtual std::string JoinEach(std::string_view source, std::string_view alias) const = 0;
  // "LIMIT ? OFFSET ?" where a limit of -1 means none.
  virtual std::string_view LimitOffset() const = 0;

  // ---- JSON ----

  // The items of a JSON array as a table source with columns "value" (scalar items as plain
  // values, text for strings) and "key" (the index); the caller adds the alias.
  virtual std::string JsonEach(std::string_view array) const = 0;
  // The value at a JSON path (bound as the one "?" parameter, made by JsonPath) of a text column;
  // null when the column is not valid JSON.
  virtual std::string JsonExtract(std::string_view col) const = 0;
  // The path parameter of JsonExtract for these steps.
  virtual std::string JsonPath(const std::vector<JsonPathStep>& steps) const = 0;
  // A column holding a JSON array as JsonEach wants it: never invalid JSON, never an empty list
  // (then one null item, so that a join over the items keeps the row).
  virtual std::string JsonItemsOrNull(std::string_view col) const = 0;
  // A column holding a JSON array, or the empty array when it is not valid JSON.
  virtual std::string JsonArrayOrEmpty(std::string_view col) const = 0;
  // The length of a JSON array column; 0 when it holds no array.
  virtual std::string JsonArrayLength(std::string_view col) const = 0;
  // A column's value as a list: "[]" for null or "", an array as it is, anything else as the one
  // item of a new array (a field that changes to several values).
  virtual std::string ToJsonList(std::string_view col) const = 0;
  // A list column's last item ("" when none); a value that is no array stays (a field that
  // changes to one value).
  virtual std::string FromJsonList(std::string_view col) const = 0;

  // ---- times ----

  // The hour of a stored time column as "YYYY-MM-DD HH:00:00" (null for a value that is no time).
  virtual std::string HourOf(std::string_view col) const = 0;

  // ---- transactions ----

  // Whether a failed statement spoils the rest of its transaction (PostgreSQL), so that work
  // which may fail inside a caller's transaction that goes on needs a savepoint of its own. On
  // SQLite a failed statement undoes only itself.
  virtual bool FailedStatementSpoilsTransaction() const = 0;

  // ---- planning ----

  // Whether the engine sorts every matching row for this statement (no index gives its order),
  // so that the caller's one-pass top-k page pays. The answer per statement text is remembered; a
  // stale one after a schema change only costs time. False where the engine cannot tell.
  virtual bool SortsEveryRow(db::Conn& conn, const std::string& sql) const = 0;
};

const Dialect& SqliteDialect();
const Dialect& PostgresDialect();
const Dialect& DialectFor(Engine engine);

// The dialect of an open database or of one of its connections.
const Dialect& DialectOf(const db::Database& db);
const Dialect& DialectOf(const db::Conn& conn);

}  // namespace ormund::query

// SQLite's pieces: the statements the host has always sent (JSON1 functions, the built-in row id,
// NOCASE collation, the query planner's report).
#include <mutex>
#include <unordered_map>

#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"

namespace ormund::query {
namespace {

// Supplies the SQLite text of each dialect piece. Most pieces are fixed strings or plain
// concatenations of the caller's fragments. SortsEveryRow is the only piece that talks to the
// database, and the only one that keeps state.
class Sqlite final : public Dialect {
 public:
  Engine engine() const override { return Engine::Sqlite; }

  // The trailing return covers values outside the listed enumerators, so they fall back to TEXT.
  std::string_view Type(ColumnType t) const override {
    switch (t) {
      case ColumnType::Text: return "TEXT";
      case ColumnType::Number: return "NUMERIC";
      case ColumnType::Bool: return "BOOLEAN";
      case ColumnType::Json: return "JSON";
      case ColumnType::Integer: return "INTEGER";
    }
    return "TEXT";
  }
  // randomblob(7) gives 7 bytes, which hex() turns into 14 characters. With the 'r' prefix, each
  // id is 15 lowercase characters.
  std::string_view RandomIdDefault() const override { return "('r'||lower(hex(randomblob(7))))"; }
  std::string_view NowDefault() const override { return "(strftime('%Y-%m-%d %H:%M:%fZ'))"; }
  // Empty because tables rely on SQLite's built-in rowid instead of declaring an extra column.
  std::string_view RowIdColumnDef() const override { return ""; }
  std::string DeclaredName(std::string_view name) const override { return db::QuoteIdent(name); }
  // The order text is appended as given, so it must carry its own leading space. Example: expr
  // "name", collation NOCASE and order " ASC" give "name" COLLATE NOCASE ASC.
  std::string IndexColumn(std::string_view expr, std::string_view collation,
                          std::string_view order) const override {
    if (collation.empty()) return std::string(expr) + std::string(order);
    return std::string(expr) + " COLLATE " + std::string(collation) + std::string(order);
  }
  // Empty: no setup statement is needed.
  std::string_view Setup() const override { return ""; }

  std::string_view CountTablesNamed() const override {
    return "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND name = ? COLLATE NOCASE";
  }
  std::string TableExists(std::string_view name) const override {
    // Unlike CountTablesNamed, this match is case-sensitive and counts tables only.
    return "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + std::string(name) + "'";
  }
  std::string_view Optimize() const override { return "PRAGMA optimize"; }
  std::string_view DataVersion() const override { return "PRAGMA data_version"; }
  std::string_view SecureDelete(bool on) const override {
    return on ? "PRAGMA secure_delete = ON" : "PRAGMA secure_delete = OFF";
  }

  // _rowid_ is SQLite's alias for the built-in row id, qualified by the given table reference.
  std::string RowId(std::string_view ref) const override { return std::string(ref) + "._rowid_"; }
  std::string_view RowIdName() const override { return "rowid"; }
  std::string EqualsIgnoringCase(std::string_view a, std::string_view b) const override {
    return std::string(a) + " = " + std::string(b) + " COLLATE NOCASE";
  }
  std::string_view IsNot() const override { return " IS NOT "; }
  std::string_view Like(bool negate) const override { return negate ? " NOT LIKE " : " LIKE "; }
  std::string AsText(std::string_view expr) const override { return std::string(expr); }
  std::string_view SortOrder(bool descending) const override { return descending ? " DESC" : " ASC"; }
  std::string_view True() const override { return "1"; }
  std::string_view False() const override { return "0"; }
  // SQLite's planner keeps the left table of a CROSS JOIN as the outer loop, so rows keep the
  // order of the left source.
  std::string_view JoinInOrder() const override { return " CROSS JOIN "; }
  std::string JoinEach(std::string_view source, std::string_view alias) const override {
    return " JOIN " + std::string(source) + " " + std::string(alias);
  }
  std::string_view LimitOffset() const override { return "LIMIT ? OFFSET ?"; }

  std::string JsonEach(std::string_view array) const override { return "json_each(" + std::string(array) + ")"; }
  std::string JsonExtract(std::string_view col) const override {
    const std::string c(col);
    // The path is bound as a parameter. Malformed JSON yields NULL here instead of the error
    // json_extract would raise.
    return "(CASE WHEN json_valid(" + c + ") THEN json_extract(" + c + ", ?) END)";
  }
  std::string JsonPath(const std::vector<JsonPathStep>& steps) const override {
    std::string path = "$";
    // Index steps are written bare in brackets and other steps as quoted members. Example: steps a
    // then index 0 give $."a"[0].
    for (const auto& s : steps) path += s.index ? "[" + s.key + "]" : ".\"" + s.key + "\"";
    return path;
  }
  std::string JsonItemsOrNull(std::string_view col) const override {
    const std::string c(col);
    // Anything but a non-empty array becomes '[null]', so a json_each over it still yields one
    // row, with a NULL value.
    return "CASE WHEN json_valid(" + c + ") AND json_type(" + c + ") = 'array' AND json_array_length(" + c +
           ") > 0 THEN " + c + " ELSE '[null]' END";
  }
  std::string JsonArrayOrEmpty(std::string_view col) const override {
    const std::string c(col);
    return "CASE WHEN json_valid(" + c + ") THEN " + c + " ELSE '[]' END";
  }
  std::string JsonArrayLength(std::string_view col) const override {
    const std::string c(col);
    return "(CASE WHEN json_valid(" + c + ") AND json_type(" + c + ") = 'array' THEN json_array_length(" + c +
           ") ELSE 0 END)";
  }
  std::string ToJsonList(std::string_view col) const override {
    const std::string c(col);
    // NULL or '' become '[]', arrays pass through, and any other value is wrapped. Example: x
    // becomes ["x"].
    return "CASE WHEN " + c + " IS NULL OR " + c + " = '' THEN '[]' WHEN json_valid(" + c + ") AND json_type(" + c +
           ") = 'array' THEN " + c + " ELSE json_array(" + c + ") END";
  }
  std::string FromJsonList(std::string_view col) const override {
    const std::string c(col);
    // $[#-1] is the last element, so an array gives its last item. An empty array gives '', and a
    // non-array gives its own value or ''.
    return "CASE WHEN json_valid(" + c + ") AND json_type(" + c + ") = 'array' THEN COALESCE(json_extract(" + c +
           ", '$[#-1]'), '') ELSE COALESCE(" + c + ", '') END";
  }

  std::string HourOf(std::string_view col) const override {
    // Keeps the date and hour and sets minutes and seconds to zero.
    return "strftime('%Y-%m-%d %H:00:00', " + std::string(col) + ")";
  }

  // In SQLite a failed statement leaves the open transaction usable.
  bool FailedStatementSpoilsTransaction() const override { return false; }

  // Plans each distinct statement text once. The lock is dropped while EXPLAIN runs, so a slow
  // prepare does not block other lookups. If the prepare fails, false is returned and nothing is
  // cached.
  bool SortsEveryRow(db::Conn& conn, const std::string& sql) const override {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = known_.find(sql);
      if (it != known_.end()) return it->second;
    }
    bool full = false;
    auto st = conn.Prepare("EXPLAIN QUERY PLAN " + sql);
    if (!st.ok()) return false;
    for (;;) {
      auto row = st->Step();
      if (!row.ok() || !*row) break;
      // Columns: id, parent, notused, detail; the statement's own steps have parent 0.
      if (st->ColumnInt(1) == 0 && st->ColumnText(3) == "USE TEMP B-TREE FOR ORDER BY") full = true;
    }
    std::lock_guard<std::mutex> l(mu_);
    // The map is emptied at 1024 entries to bound memory. Two threads planning the same text both
    // run EXPLAIN, and emplace keeps the first answer.
    if (known_.size() >= 1024) known_.clear();
    known_.emplace(sql, full);
    return full;
  }

 private:
  // Mutable because SortsEveryRow is const.
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, bool> known_;
};

}  // namespace

const Dialect& SqliteDialect() {
  // Built once, on the first call, even when calls are concurrent.
  static const Sqlite d;
  return d;
}

}  // namespace ormund::query

/*
 * SQLite forms of the engine-specific SQL pieces. The JSON pieces are guarded with json_valid, so
 * invalid text gives null, an empty array or zero instead of failing the statement. SortsEveryRow
 * reads the query planner's report and caches the answer per statement text.
 */
#include "ormund/query/dialect.h"

#include <mutex>
#include <unordered_map>

#include "ormund/db/database.h"

namespace ormund::query {

std::string RowId(std::string_view ref) { return std::string(ref) + "._rowid_"; }

std::string JsonEach(std::string_view array) { return "json_each(" + std::string(array) + ")"; }

std::string JsonExtract(std::string_view col) {
  const std::string c(col);
  return "(CASE WHEN json_valid(" + c + ") THEN json_extract(" + c + ", ?) END)";
}

std::string JsonItemsOrNull(std::string_view col) {
  const std::string c(col);
  return "CASE WHEN json_valid(" + c + ") AND json_type(" + c + ") = 'array' AND json_array_length(" + c +
         ") > 0 THEN " + c + " ELSE '[null]' END";
}

std::string JsonArrayOrEmpty(std::string_view col) {
  const std::string c(col);
  return "CASE WHEN json_valid(" + c + ") THEN " + c + " ELSE '[]' END";
}

std::string JsonArrayLength(std::string_view col) {
  const std::string c(col);
  return "(CASE WHEN json_valid(" + c + ") AND json_type(" + c + ") = 'array' THEN json_array_length(" + c +
         ") ELSE 0 END)";
}

std::string HourOf(std::string_view col) { return "strftime('%Y-%m-%d %H:00:00', " + std::string(col) + ")"; }

bool SortsEveryRow(db::Conn& conn, const std::string& sql) {
  // The cache is shared by every connection and thread, so each read and write of it holds mu.
  static std::mutex mu;
  static std::unordered_map<std::string, bool> known;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = known.find(sql);
    if (it != known.end()) return it->second;
  }
  bool full = false;
  auto st = conn.Prepare("EXPLAIN QUERY PLAN " + sql);
  // A statement that fails to prepare counts as false and is not cached.
  if (!st.ok()) return false;
  for (;;) {
    auto row = st->Step();
    // The loop stops on a step error or after the last plan row.
    if (!row.ok() || !*row) break;
    // Columns: id, parent, notused, detail; the statement's own steps have parent 0.
    if (st->ColumnInt(1) == 0 && st->ColumnText(3) == "USE TEMP B-TREE FOR ORDER BY") full = true;
  }
  // Two threads may plan the same text at once; emplace keeps the first answer stored.
  std::lock_guard<std::mutex> l(mu);
  // The cache is capped at 1024 entries by clearing all of them at once.
  if (known.size() >= 1024) known.clear();
  known.emplace(sql, full);
  return full;
}

}  // namespace ormund::query

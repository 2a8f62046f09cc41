// The SQL of this area that is particular to the database engine (SQLite: JSON1 functions, the
// row id, the query planner's report), gathered so that another engine replaces this one file.
// Each function returns a piece of SQL text around the SQL expressions it is given; values are
// never inlined (a "?" in a piece is a parameter the caller binds).
// Thread-safe: pure functions, except SortsEveryRow's cache, which is behind a mutex.
#pragma once

#include <string>
#include <string_view>

namespace ormund::db {
class Conn;
}

namespace ormund::query {

// The row id of a table or alias ("\"links\"._rowid_"): the insertion order, and the cheapest key
// to find a row again by.
std::string RowId(std::string_view ref);

// The items of a JSON array as a table source with columns "value" and "key" (the index).
std::string JsonEach(std::string_view array);

// The value at a JSON path (bound as the one "?" parameter) of a text column; null when the
// column is not valid JSON.
std::string JsonExtract(std::string_view col);

// A column holding a JSON array as JsonEach wants it: never invalid JSON, never an empty list
// (then one null item, so that a join over the items keeps the row).
std::string JsonItemsOrNull(std::string_view col);

// A column holding a JSON array, or the empty array when it is not valid JSON.
std::string JsonArrayOrEmpty(std::string_view col);

// The length of a JSON array column; 0 when it holds no array.
std::string JsonArrayLength(std::string_view col);

// The hour of a stored time column as "YYYY-MM-DD HH:00:00" (null for a value that is no time).
std::string HourOf(std::string_view col);

// Whether the engine sorts every matching row for this statement (no index gives its order). The
// answer per statement text is remembered; a stale one after a schema change only costs time.
bool SortsEveryRow(db::Conn& conn, const std::string& sql);

}  // namespace ormund::query

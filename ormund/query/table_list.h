// Lists of tables with a fixed set of columns (collections, logs): a resolver of the filter
// language over named columns, and one page of rows with the count of all that match.
// Threads: pure functions; a resolver may be used from any thread; statements run on the
// caller's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "ormund/filter/filter.h"
#include "ormund/util/result.h"

namespace ormund::db {
class Conn;
class Stmt;
}  // namespace ormund::db

namespace ormund::query {

class Dialect;

using filter::IdentResolver;
using filter::SqlPart;

// Which rows of a list: limit rows from offset; count: whether to count all matching rows.
struct PageWindow {
  int64_t limit = 30;
  int64_t offset = 0;
  bool count = true;
};

// Identifiers name columns of one table: name -> column, qualified by table when one is given. A
// json column also answers "column.key.sub" paths.
IdentResolver ColumnResolver(const Dialect& d, std::map<std::string, std::string> columns,
                             std::string jsonColumn = "", std::string table = "");

// One page of a fixed-column table: hands each row of "SELECT columns FROM table [WHERE cond]
// ORDER BY order (defaultOrder when empty) LIMIT limit OFFSET offset" to row, and returns the
// count of rows matching cond (-1 when the window asks for none).
// deferred: the order is one that no index of the table serves, so the page is chosen over the
// sort keys and row ids alone (ties by row id, ascending, as a sort of the scanned table gives
// them) and only its rows are read; order must then name columns qualified by the table.
Result<int64_t> ListTable(db::Conn& conn, std::string_view table, std::string_view columns,
                          const SqlPart& cond, const SqlPart& order, std::string_view defaultOrder,
                          bool deferred, const PageWindow& window,
                          const std::function<void(const db::Stmt&)>& row);

}  // namespace ormund::query

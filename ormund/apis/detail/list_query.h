// Private to ormund/apis; include the Bind*Api headers instead.
// The paging parameters of list routes (page, perPage, sort, filter, skipTotal), and a resolver
// and the page query for tables with a fixed set of columns (the collections and logs routes).
// Threads: pure functions; a resolver may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "ormund/filter/filter.h"
#include "ormund/util/result.h"

namespace ormund::http {
class RequestEvent;
}
namespace ormund::db {
class Conn;
class Stmt;
}  // namespace ormund::db

namespace ormund::apis::detail {

using filter::IdentResolver;
using filter::Resolved;
using filter::Scope;
using filter::SqlPart;

struct ListParams {
  int64_t page = 1;
  int64_t perPage = 30;
  bool skipTotal = false;
  std::string filter;
  std::string sort;
  // Rows to skip; a page past what int64 can count saturates, which SQLite answers with no rows
  // (an empty page, as any page past the end).
  int64_t Offset() const {
    if (page - 1 > INT64_MAX / perPage) return INT64_MAX;
    return perPage * (page - 1);
  }
};

// Reads and bounds the parameters (page from 1; perPage 30 by default, at most 1000). A malformed
// whole number or boolean is the 400 error reply.
Result<ListParams> ReadListParams(const http::RequestEvent& ev);

// Identifiers name columns of one table: name -> column, qualified by table when one is given. A
// json column also answers "column.key.sub" paths.
IdentResolver ColumnResolver(std::map<std::string, std::string> columns, std::string jsonColumn = "",
                             std::string table = "");

// One page of a fixed-column table: hands each row of "SELECT columns FROM table [WHERE cond]
// ORDER BY order (defaultOrder when empty) LIMIT perPage OFFSET ..." to row, and returns the
// count of rows matching cond (-1 when skipTotal asks for none).
// deferred: the order is one that no index of the table serves, so the page is chosen over the
// sort keys and row ids alone (ties by row id, ascending, as a sort of the scanned table gives
// them) and only its rows are read; order must then name columns qualified by the table.
Result<int64_t> ListTable(db::Conn& conn, std::string_view table, std::string_view columns,
                          const SqlPart& cond, const SqlPart& order, std::string_view defaultOrder,
                          bool deferred, const ListParams& p,
                          const std::function<void(const db::Stmt&)>& row);

// {"items":[...],"page":..,"perPage":..,"totalItems":..,"totalPages":..}; total < 0: skipped.
std::string ListEnvelope(const std::string& itemsJSON, const ListParams& p, int64_t total);

}  // namespace ormund::apis::detail

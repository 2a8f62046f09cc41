// The queries of the request and event log's table (`_logs`, in the auxiliary data file): a
// filter and sort resolver over its columns, a page of entries, one entry by id, and the number
// of entries per hour.
// Threads: pure functions; statements run on the caller's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ormund/filter/filter.h"
#include "ormund/query/table_list.h"
#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::db {
class Conn;
}

namespace ormund::query {

// One stored entry; the views live until the callback it is handed to returns.
struct LogRow {
  std::string_view id;
  int64_t level = 0;
  std::string_view message;
  std::string_view data;     // a JSON object as stored (may be malformed)
  std::string_view created;  // the stored time form
};

// Identifiers of filters and sorts over entries: id, level, message, created, data.<path>, @rowid.
IdentResolver LogResolver(const Dialect& d);

// A page of entries matching cond, in order (newest first when empty); sort is the client's sort
// text that order was compiled from. Returns the count of matching entries (-1: not counted).
Result<int64_t> ListLogs(db::Conn& conn, const SqlPart& cond, const SqlPart& order, std::string_view sort,
                         const PageWindow& window, const std::function<void(const LogRow&)>& row);

// The entry with this id; db::ErrNoRows when there is none.
Error FindLog(db::Conn& conn, std::string_view id, const std::function<void(const LogRow&)>& row);

// The count of entries matching cond per hour ("YYYY-MM-DD HH:00:00"), oldest hour first.
Error LogsPerHour(db::Conn& conn, const SqlPart& cond,
                  const std::function<void(std::string_view hour, int64_t total)>& row);

}  // namespace ormund::query

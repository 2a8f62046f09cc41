#include "ormund/query/log_queries.h"

#include <map>

#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"

namespace ormund::query {

namespace {

constexpr const char* kColumns = "id, level, message, data, created";

LogRow rowOf(const db::Stmt& st) {
  return LogRow{st.ColumnText(0), st.ColumnInt(1), st.ColumnText(2), st.ColumnText(3), st.ColumnText(4)};
}

// Whether the table's indexes leave a sort to the page query: the default order and orders led by
// an indexed column walk an index and read only the rows of the page already.
bool sortsWholeTable(std::string_view sort) {
  auto fields = filter::ParseSort(sort);
  if (!fields.ok() || fields->empty()) return false;
  const std::string& first = fields->front().name;
  return first != "created" && first != "id" && first != "@rowid";
}

}  // namespace

IdentResolver LogResolver(const Dialect& d) {
  return ColumnResolver(d, {{"id", "id"}, {"level", "level"}, {"message", "message"},
                         {"created", "created"}, {"data", "data"}, {"@rowid", std::string(d.RowIdName())}},
                        "data", "_logs");
}

Result<int64_t> ListLogs(db::Conn& conn, const SqlPart& cond, const SqlPart& order, std::string_view sort,
                         const PageWindow& window, const std::function<void(const LogRow&)>& row) {
  const std::string byDefault = "created DESC, " + std::string(DialectOf(conn).RowIdName()) + " DESC";
  return ListTable(conn, "_logs", kColumns, cond, order, byDefault, sortsWholeTable(sort),
                   window, [&](const db::Stmt& st) { row(rowOf(st)); });
}

Error FindLog(db::Conn& conn, std::string_view id, const std::function<void(const LogRow&)>& row) {
  auto st = conn.Prepare(std::string("SELECT ") + kColumns + " FROM _logs WHERE id = ?");
  if (!st.ok()) return st.error();
  st->BindText(1, id);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  if (!*r) return db::ErrNoRows;
  row(rowOf(*st));
  return Error();
}

Error LogsPerHour(db::Conn& conn, const SqlPart& cond,
                  const std::function<void(std::string_view hour, int64_t total)>& row) {
  // Rows are read in the order of creation, along the created index, and counted while their hour
  // stays the same; the hours are in order then, and the few that come out of order (a row stored
  // with an odd time) are merged in by the map.
  auto st = conn.Prepare("SELECT " + DialectOf(conn).HourOf("created") + " FROM _logs" +
                         (cond.sql.empty() ? std::string() : " WHERE " + cond.sql) + " ORDER BY created");
  if (!st.ok()) return st.error();
  st->BindAll(cond.args);
  std::map<std::string, int64_t, std::less<>> totals;
  std::string hour;
  int64_t run = 0;
  auto endRun = [&] {
    if (run > 0) totals[hour] += run;
    run = 0;
  };
  while (true) {
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    if (st->IsNull(0)) continue;
    std::string_view h = st->ColumnText(0);
    if (run == 0 || h != hour) {
      endRun();
      hour.assign(h);
    }
    ++run;
  }
  endRun();
  for (const auto& [h, total] : totals) row(h, total);
  return Error();
}

}  // namespace ormund::query

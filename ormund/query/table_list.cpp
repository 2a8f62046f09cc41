/*
 * Turns filter identifiers into SQL over a fixed column map, and reads one page of a fixed-column
 * table with an optional total count. ColumnResolver returns a closure that owns its column map
 * but borrows the dialect, so the dialect must outlive the resolver. ListTable first runs a COUNT
 * with the condition's arguments when the window asks for one. It then builds the page query in
 * one of two shapes, binds the arguments in the order their placeholders appear, and calls row for
 * each result.
 */
#include "ormund/query/table_list.h"

#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"

namespace ormund::query {

using filter::Resolved;
using filter::Scope;

IdentResolver ColumnResolver(const Dialect& d, std::map<std::string, std::string> columns,
                             std::string jsonColumn, std::string table) {
  const std::string prefix = table.empty() ? "" : db::QuoteIdent(table) + ".";
  return [columns = std::move(columns), jsonColumn = std::move(jsonColumn), prefix, &d](
             std::string_view ident, Scope&) -> Result<Resolved> {
    Resolved r;
    r.kind = Resolved::Kind::Scalar;
    auto it = columns.find(std::string(ident));
    if (it != columns.end()) {
      r.sql.sql = prefix + db::QuoteIdent(it->second);
      r.plainColumn = true;
      return r;
    }
    // A json path: with jsonColumn "meta", ident "meta.a.b" gives the steps a and b, and the path
    // goes in as a bound argument, not into the SQL text. Names in the column map are tried first.
    if (!jsonColumn.empty() && ident.rfind(jsonColumn + ".", 0) == 0) {
      std::vector<JsonPathStep> path;
      std::string_view rest = ident.substr(jsonColumn.size() + 1);
      size_t i = 0;
      // The <= lets the segment after the last dot be read; an empty segment, as in "meta." or
      // "meta.a..b", is an error.
      while (i <= rest.size()) {
        size_t dot = rest.find('.', i);
        if (dot == std::string_view::npos) dot = rest.size();
        std::string_view key = rest.substr(i, dot - i);
        if (key.empty() || !db::IsSafeIdent(key)) return Errorf("invalid field %q", ident);
        path.push_back(JsonPathStep{std::string(key), false});
        i = dot + 1;
      }
      std::string col = prefix + db::QuoteIdent(jsonColumn);
      r.sql.sql = d.JsonExtract(col);
      r.sql.args.emplace_back(d.JsonPath(path));
      return r;
    }
    return Errorf("unknown field %q", ident);
  };
}

Result<int64_t> ListTable(db::Conn& conn, std::string_view table, std::string_view columns,
                          const SqlPart& cond, const SqlPart& order, std::string_view defaultOrder,
                          bool deferred, const PageWindow& window,
                          const std::function<void(const db::Stmt&)>& row) {
  const std::string name(table);
  const std::string where = cond.sql.empty() ? "" : " WHERE " + cond.sql;
  int64_t total = -1;
  if (window.count) {
    auto st = conn.Prepare("SELECT COUNT(*) FROM " + name + where);
    if (!st.ok()) return st.error();
    st->BindAll(cond.args);
    auto r = st->Step();
    if (!r.ok()) return r.error();
    total = st->ColumnInt(0);
  }
  // Bound in placeholder order: the condition, then the order, then limit and offset.
  std::vector<db::Value> args = cond.args;
  args.insert(args.end(), order.args.begin(), order.args.end());
  args.emplace_back(window.limit);
  args.emplace_back(window.offset);
  const Dialect& d = DialectOf(conn);
  const std::string rowid = name + "." + std::string(d.RowIdName());
  const std::string limit(d.LimitOffset());
  std::string sql;
  // The row id tiebreak makes the inner and outer sorts agree, so the outer sort returns the page
  // rows in the order the inner one chose them.
  if (deferred && !order.sql.empty()) {
    // As QueryPage of the records API: page over the keys, then read the page's rows.
    const std::string by = order.sql + ", " + rowid + " ASC";
    sql = "SELECT " + std::string(columns) + " FROM (SELECT " + rowid + " AS __k FROM " + name + where +
          " ORDER BY " + by + " " + limit + ") __p" + std::string(d.JoinInOrder()) + name + " ON " + rowid +
          " = __p.__k ORDER BY " + by;
    // The order appears twice in the deferred query, in the inner and the outer ORDER BY, so its
    // arguments are bound again after limit and offset.
    args.insert(args.end(), order.args.begin(), order.args.end());
  } else {
    sql = "SELECT " + std::string(columns) + " FROM " + name + where + " ORDER BY " +
          (order.sql.empty() ? std::string(defaultOrder) : order.sql) + " " + limit;
  }
  auto st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  for (;;) {
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    row(*st);
  }
  return total;
}

}  // namespace ormund::query

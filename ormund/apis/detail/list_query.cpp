#include "ormund/apis/detail/list_query.h"

#include <algorithm>

#include "ormund/apis/detail/params.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/request_event.h"
#include "ormund/util/json.h"

namespace ormund::apis::detail {

Result<ListParams> ReadListParams(const http::RequestEvent& ev) {
  ListParams p;
  auto page = IntParam(ev, "page", 1);
  if (!page.ok()) return http::NewBadRequestError("", "{}", page.error());
  auto perPage = IntParam(ev, "perPage", kDefaultPerPage);
  if (!perPage.ok()) return http::NewBadRequestError("", "{}", perPage.error());
  auto skip = BoolParam(ev, "skipTotal", false);
  if (!skip.ok()) return http::NewBadRequestError("", "{}", skip.error());
  p.page = *page <= 0 ? 1 : *page;
  p.perPage = *perPage <= 0 ? kDefaultPerPage : std::min(*perPage, kMaxPerPage);
  p.skipTotal = *skip;
  p.filter = ev.QueryValue("filter");
  p.sort = ev.QueryValue("sort");
  return p;
}

IdentResolver ColumnResolver(std::map<std::string, std::string> columns, std::string jsonColumn,
                             std::string table) {
  const std::string prefix = table.empty() ? "" : db::QuoteIdent(table) + ".";
  return [columns = std::move(columns), jsonColumn = std::move(jsonColumn), prefix](
             std::string_view ident, Scope&) -> Result<Resolved> {
    Resolved r;
    r.kind = Resolved::Kind::Scalar;
    auto it = columns.find(std::string(ident));
    if (it != columns.end()) {
      r.sql.sql = prefix + db::QuoteIdent(it->second);
      r.plainColumn = true;
      return r;
    }
    if (!jsonColumn.empty() && ident.rfind(jsonColumn + ".", 0) == 0) {
      std::string path = "$";
      std::string_view rest = ident.substr(jsonColumn.size() + 1);
      size_t i = 0;
      while (i <= rest.size()) {
        size_t dot = rest.find('.', i);
        if (dot == std::string_view::npos) dot = rest.size();
        std::string_view key = rest.substr(i, dot - i);
        if (key.empty() || !db::IsSafeIdent(key)) return Errorf("invalid field %q", ident);
        path += ".\"" + std::string(key) + "\"";
        i = dot + 1;
      }
      std::string col = prefix + db::QuoteIdent(jsonColumn);
      r.sql.sql = "(CASE WHEN json_valid(" + col + ") THEN json_extract(" + col + ", ?) END)";
      r.sql.args.emplace_back(path);
      return r;
    }
    return Errorf("unknown field %q", ident);
  };
}

Result<int64_t> ListTable(db::Conn& conn, std::string_view table, std::string_view columns,
                          const SqlPart& cond, const SqlPart& order, std::string_view defaultOrder,
                          bool deferred, const ListParams& p,
                          const std::function<void(const db::Stmt&)>& row) {
  const std::string name(table);
  const std::string where = cond.sql.empty() ? "" : " WHERE " + cond.sql;
  int64_t total = -1;
  if (!p.skipTotal) {
    auto st = conn.Prepare("SELECT COUNT(*) FROM " + name + where);
    if (!st.ok()) return st.error();
    st->BindAll(cond.args);
    auto r = st->Step();
    if (!r.ok()) return r.error();
    total = st->ColumnInt(0);
  }
  std::vector<db::Value> args = cond.args;
  args.insert(args.end(), order.args.begin(), order.args.end());
  args.emplace_back(p.perPage);
  args.emplace_back(p.Offset());
  std::string sql;
  if (deferred && !order.sql.empty()) {
    // As QueryPage of the records API: page over the keys, then read the page's rows.
    const std::string by = order.sql + ", " + name + ".rowid ASC";
    sql = "SELECT " + std::string(columns) + " FROM (SELECT " + name + ".rowid AS __k FROM " + name + where +
          " ORDER BY " + by + " LIMIT ? OFFSET ?) __p CROSS JOIN " + name + " ON " + name +
          ".rowid = __p.__k ORDER BY " + by;
    args.insert(args.end(), order.args.begin(), order.args.end());
  } else {
    sql = "SELECT " + std::string(columns) + " FROM " + name + where + " ORDER BY " +
          (order.sql.empty() ? std::string(defaultOrder) : order.sql) + " LIMIT ? OFFSET ?";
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

std::string ListEnvelope(const std::string& itemsJSON, const ListParams& p, int64_t total) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("items").Raw(itemsJSON);
  w.Key("page").Int(p.page).Key("perPage").Int(p.perPage);
  if (total < 0) {
    w.Key("totalItems").Int(-1).Key("totalPages").Int(-1);
  } else {
    w.Key("totalItems").Int(total).Key("totalPages").Int((total + p.perPage - 1) / p.perPage);
  }
  w.EndObject();
  return out;
}

}  // namespace ormund::apis::detail

#include "ormund/apis/logs.h"

#include <nlohmann/json.hpp>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/apis/detail/list_query.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/router.h"
#include "ormund/util/json.h"

namespace ormund::apis {

namespace {

constexpr const char* kColumns = "id, level, message, data, created";

filter::IdentResolver logResolver() {
  return detail::ColumnResolver({{"id", "id"}, {"level", "level"}, {"message", "message"},
                                 {"created", "created"}, {"data", "data"}, {"@rowid", "rowid"}},
                                "data", "_logs");
}

// Whether the table's indexes leave a sort to the page query: the default order and orders led by
// an indexed column walk an index and read only the rows of the page already.
bool sortsWholeTable(std::string_view sort) {
  auto fields = filter::ParseSort(sort);
  if (!fields.ok() || fields->empty()) return false;
  const std::string& first = fields->front().name;
  return first != "created" && first != "level" && first != "id" && first != "@rowid";
}

// One entry as JSON; the data column holds a JSON object already.
void appendEntry(std::string& out, const db::Stmt& st) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("created").String(st.ColumnText(4));
  std::string_view data = st.ColumnText(3);
  w.Key("data");
  auto parsed = json::Parse(data);
  if (parsed.ok() && parsed->is_object()) {
    w.Raw(data);
  } else {
    w.BeginObject().EndObject();
  }
  w.Key("id").String(st.ColumnText(0));
  w.Key("level").Int(st.ColumnInt(1));
  w.Key("message").String(st.ColumnText(2));
  w.EndObject();
}

Error list(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto p = detail::ReadListParams(ev);
  if (!p.ok()) return p.error();
  auto resolve = logResolver();
  auto cond = filter::CompileFilter(p->filter, resolve, {}, filter::kClientFilterLimits);
  if (!cond.ok()) return http::NewBadRequestError("", "{}", cond.error());
  auto order = filter::CompileOrder(p->sort, resolve);
  if (!order.ok()) return http::NewBadRequestError("", "{}", order.error());
  int64_t total = -1;
  std::string items = "[";
  Error err = app.AuxDB().Read([&](db::Conn& conn) -> Error {
    auto n = detail::ListTable(conn, "_logs", kColumns, *cond, *order, "created DESC, rowid DESC",
                               sortsWholeTable(p->sort), *p,
                               [&](const db::Stmt& st) {
                                 if (items.size() > 1) items += ',';
                                 appendEntry(items, st);
                               });
    if (!n.ok()) return n.error();
    total = *n;
    return Error();
  });
  if (err) return http::NewBadRequestError("", "{}", err);
  items += ']';
  return ev.JSON(200, detail::ListEnvelope(items, *p, total), http::PickMode::kListEnvelope);
}

Error view(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  const std::string id = ev.PathValue("id");
  std::string out;
  Error err = app.AuxDB().Read([&](db::Conn& conn) -> Error {
    auto st = conn.Prepare(std::string("SELECT ") + kColumns + " FROM _logs WHERE id = ?");
    if (!st.ok()) return st.error();
    st->BindText(1, id);
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) return db::ErrNoRows;
    appendEntry(out, *st);
    return Error();
  });
  if (err) return http::NewNotFoundError("", err);
  return ev.JSON(200, out);
}

Error stats(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto cond = filter::CompileFilter(ev.QueryValue("filter"), logResolver(), {}, filter::kClientFilterLimits);
  if (!cond.ok()) return http::NewBadRequestError("", "{}", cond.error());
  std::string out = "[";
  Error err = app.AuxDB().Read([&](db::Conn& conn) -> Error {
    // The same expression as the table's hour index.
    auto st = conn.Prepare("SELECT strftime('%Y-%m-%d %H:00:00', created) AS hour, COUNT(*) FROM _logs" +
                           (cond->sql.empty() ? std::string() : " WHERE " + cond->sql) +
                           " GROUP BY hour ORDER BY hour");
    if (!st.ok()) return st.error();
    st->BindAll(cond->args);
    json::Writer w(out);
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      if (st->IsNull(0)) continue;
      w.BeginObject();
      w.Key("date").String(std::string(st->ColumnText(0)) + ".000Z");
      w.Key("total").Int(st->ColumnInt(1));
      w.EndObject();
    }
    return Error();
  });
  if (err) return http::NewBadRequestError("", "{}", err);
  out += ']';
  return ev.JSON(200, out);
}

}  // namespace

void BindLogsApi(core::App& app, http::Router& router) {
  router.GET("/api/logs", [&app](http::RequestEvent& ev) { return list(app, ev); });
  router.GET("/api/logs/stats", [&app](http::RequestEvent& ev) { return stats(app, ev); });
  router.GET("/api/logs/{id}", [&app](http::RequestEvent& ev) { return view(app, ev); });
}

}  // namespace ormund::apis

/*
 * Superuser-only log routes over the auxiliary database. list and stats compile the client filter,
 * and list also its sort, with that database's dialect and LogResolver. They then run inside one
 * read, each row being appended to a JSON array text as the query yields it. view writes the
 * single entry found by id. Every handler checks RequireSuperuser before touching the database.
 */
#include "ormund/apis/logs.h"

#include <nlohmann/json.hpp>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/apis/detail/list_query.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/router.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/query/log_queries.h"
#include "ormund/util/json.h"

namespace ormund::apis {

namespace {

// One entry as JSON; the data column holds a JSON object already.
void appendEntry(std::string& out, const query::LogRow& e) {
  // Members are written in key order: created, data, id, level, message.
  json::Writer w(out);
  w.BeginObject();
  w.Key("created").String(e.created);
  w.Key("data");
  // data is parsed only to check that it is an object. Valid object text is copied unchanged;
  // anything else becomes {}, so the reply stays valid JSON.
  auto parsed = json::Parse(e.data);
  if (parsed.ok() && parsed->is_object()) {
    w.Raw(e.data);
  } else {
    w.BeginObject().EndObject();
  }
  w.Key("id").String(e.id);
  w.Key("level").Int(e.level);
  w.Key("message").String(e.message);
  w.EndObject();
}

Error list(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto p = detail::ReadListParams(ev);
  if (!p.ok()) return p.error();
  const query::Dialect& d = query::DialectOf(app.AuxDB());
  auto resolve = query::LogResolver(d);
  auto cond = filter::CompileFilter(d, p->filter, resolve, {}, filter::kClientFilterLimits);
  if (!cond.ok()) return http::NewBadRequestError("", "{}", cond.error());
  auto order = filter::CompileOrder(d, p->sort, resolve);
  if (!order.ok()) return http::NewBadRequestError("", "{}", order.error());
  // Stays -1 until ListLogs returns its count.
  int64_t total = -1;
  std::string items = "[";
  Error err = app.AuxDB().Read([&](db::Conn& conn) -> Error {
    auto n = query::ListLogs(conn, *cond, *order, p->sort, p->Window(), [&](const query::LogRow& e) {
      // items starts as "[", so a size above 1 means an entry is already written and needs a
      // separating comma.
      if (items.size() > 1) items += ',';
      appendEntry(items, e);
    });
    if (!n.ok()) return n.error();
    total = *n;
    return Error();
  });
  // Errors from the read, including query failures, answer 400.
  if (err) return http::NewBadRequestError("", "{}", err);
  items += ']';
  // The entries are wrapped with the page parameters and the total in the list envelope.
  return ev.JSON(200, detail::ListEnvelope(items, *p, total), http::PickMode::kListEnvelope);
}

Error view(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  const std::string id = ev.PathValue("id");
  std::string out;
  Error err = app.AuxDB().Read([&](db::Conn& conn) -> Error {
    // Any error from FindLog, including no such id, answers 404.
    return query::FindLog(conn, id, [&](const query::LogRow& e) { appendEntry(out, e); });
  });
  if (err) return http::NewNotFoundError("", err);
  return ev.JSON(200, out);
}

Error stats(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  const query::Dialect& d = query::DialectOf(app.AuxDB());
  // The filter is read directly from the query; stats takes no sort or paging.
  auto cond = filter::CompileFilter(d, ev.QueryValue("filter"), query::LogResolver(d), {}, filter::kClientFilterLimits);
  if (!cond.ok()) return http::NewBadRequestError("", "{}", cond.error());
  std::string out = "[";
  Error err = app.AuxDB().Read([&](db::Conn& conn) -> Error {
    json::Writer w(out);
    return query::LogsPerHour(conn, *cond, [&](std::string_view hour, int64_t total) {
      w.BeginObject();
      // The hour text gets a millisecond and zone suffix: "2024-01-02 03:00:00" becomes
      // "2024-01-02 03:00:00.000Z".
      w.Key("date").String(std::string(hour) + ".000Z");
      w.Key("total").Int(total);
      w.EndObject();
    });
  });
  if (err) return http::NewBadRequestError("", "{}", err);
  out += ']';
  return ev.JSON(200, out);
}

}  // namespace

// The stats route is a literal path beside the {id} pattern.
void BindLogsApi(core::App& app, http::Router& router) {
  router.GET("/api/logs", [&app](http::RequestEvent& ev) { return list(app, ev); });
  router.GET("/api/logs/stats", [&app](http::RequestEvent& ev) { return stats(app, ev); });
  router.GET("/api/logs/{id}", [&app](http::RequestEvent& ev) { return view(app, ev); });
}

}  // namespace ormund::apis

/*
 * Serves the superuser routes that list, view, create, update, delete and truncate collections.
 * Definitions are read as JSON objects and applied to a records::Collection: create fills in
 * missing system fields, and update first folds top-level account options into the options.
 * Changes are saved with migrations::SaveCollection or deleted through the record store. The
 * stored collection is read back for the reply, and automigrate runs with the old and new
 * collection only after the reply has been sent. List and view read from the store's collection
 * cache, and each collection in a reply has its options redacted.
 */
#include "ormund/apis/collections.h"

#include <nlohmann/json.hpp>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/apis/detail/list_query.h"
#include "ormund/auth/options.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/router.h"
#include "ormund/migrations/command.h"
#include "ormund/migrations/import.h"
#include "ormund/query/collection_list.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace ormund::apis {

namespace {

using Json = nlohmann::json;

// The collection's options are replaced by their redacted form; options that do not parse as an
// object are sent as {}.
std::string collectionJSON(const records::Collection& c) {
  Json d = c.ToJSON();
  Json opts = Json::parse(auth::RedactedOptions(c), nullptr, false);
  d["options"] = opts.is_object() ? opts : Json::object();
  return json::Write(d);
}

Result<Json> readDefinition(http::RequestEvent& ev) {
  auto body = ev.ReadBody();
  if (!body.ok()) {
    if (As<http::ApiError>(body.error())) return body.error();
    return http::NewBadRequestError("Failed to load the submitted data due to invalid formatting.", "{}",
                                    body.error());
  }
  // A malformed body and a JSON value that is not an object both get the same 400 formatting
  // error.
  auto v = json::Parse(*body);
  if (!v.ok() || !v->is_object()) {
    return http::NewBadRequestError("Failed to load the submitted data due to invalid formatting.", "{}",
                                    v.ok() ? Error::New("not a JSON object") : v.error());
  }
  // json::Parse reads every number as a double; definitions want whole numbers as such.
  return Json::parse(*body, nullptr, false);
}

// Runs automigrate for a change that has already been answered; failures reach only the request
// log (the reply has started).
Error automigrate(core::App& app, const records::Collection* old, const records::Collection* now) {
  // Without an automigrate configuration nothing is written and the change counts as done. old is
  // null for a created collection, and now is null for a deleted one.
  const migrations::Config* cfg = migrations::AutomigrateConfig(app);
  if (!cfg) return Error();
  auto written = migrations::Automigrate(app, *cfg, old, now);
  if (!written.ok()) return written.error();
  return Error();
}

Error list(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto p = detail::ReadListParams(ev);
  if (!p.ok()) return p.error();
  const query::Dialect& d = query::DialectOf(app.DataDB());
  auto resolve = query::CollectionResolver(d);
  // The filter is compiled with the client limits and the collection resolver, so a bad filter or
  // sort gets 400 before the database is touched.
  auto cond = filter::CompileFilter(d, p->filter, resolve, {}, filter::kClientFilterLimits);
  if (!cond.ok()) return http::NewBadRequestError("", "{}", cond.error());
  auto order = filter::CompileOrder(d, p->sort, resolve);
  if (!order.ok()) return http::NewBadRequestError("", "{}", order.error());

  std::vector<std::string> ids;
  int64_t total = -1;
  // Only the ids and the total count are read from the database; the collections themselves come
  // from the cache below.
  Error err = app.DataDB().Read([&](db::Conn& conn) -> Error {
    auto n = query::ListCollectionIds(conn, *cond, *order, p->Window(), ids);
    if (!n.ok()) return n.error();
    total = *n;
    return Error();
  });
  if (err) return http::NewBadRequestError("", "{}", err);
  std::string items = "[";
  for (const auto& id : ids) {
    auto c = app.Records().FindCachedCollection(id);
    // An id missing from the cache, e.g. a collection deleted since the query, is skipped, so
    // items may be fewer than the ids while total stays as counted.
    if (!c.ok()) continue;
    if (items.size() > 1) items += ',';
    items += collectionJSON(**c);
  }
  items += ']';
  return ev.JSON(200, detail::ListEnvelope(items, *p, total), http::PickMode::kListEnvelope);
}

Error view(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto c = app.Records().FindCachedCollection(ev.PathValue("collection"));
  if (!c.ok()) return http::NewNotFoundError("", c.error());
  return ev.JSON(200, collectionJSON(**c));
}

// The system fields a new collection needs and its definition left out: the id of every
// collection; the account fields and options of an auth collection.
Error addSystemFields(records::Collection& c, const Json& def) {
  // Options count as given only when the definition has a non-empty object for them; otherwise an
  // auth collection gets the default account options at the end.
  const bool hasOptions = def.contains("options") && def["options"].is_object() && !def["options"].empty();
  if (!c.FieldByName("id")) {
    Json id = {{"id", "text3208210256"}, {"name", "id"}, {"type", "text"}, {"system", true},
               {"required", true}, {"hidden", false}, {"presentable", false}, {"primaryKey", true},
               {"min", 15}, {"max", 15}, {"pattern", "^[a-z0-9]+$"}, {"autogeneratePattern", "[a-z0-9]{15}"}};
    if (Error e = c.AddFieldsAt(0, id.dump())) return e;
  }
  if (!c.IsAuth()) return Error();
  // Each account field is added only when the collection has no field of that name, and opts
  // override the defaults, e.g. email becomes required. Every one goes to the index right after
  // id, so later calls land ahead of earlier ones. With only id given, the order ends as id,
  // password, tokenKey, email, emailVisibility, verified.
  auto add = [&](const char* type, const char* name, Json opts) -> Error {
    if (c.FieldByName(name)) return Error();
    Json f = {{"id", records::MakeFieldId(type, name)}, {"name", name}, {"type", type}, {"system", true},
              {"hidden", false}, {"presentable", false}, {"required", false}};
    for (auto& [k, v] : opts.items()) f[k] = v;
    return c.AddFieldsAt(c.FieldIndex("id") + 1 + 0, f.dump());
  };
  if (Error e = add("bool", "verified", Json::object())) return e;
  if (Error e = add("bool", "emailVisibility", Json::object())) return e;
  if (Error e = add("email", "email", {{"required", true}, {"exceptDomains", nullptr}, {"onlyDomains", nullptr}})) return e;
  if (Error e = add("text", "tokenKey", {{"hidden", true}, {"required", true}, {"min", 30}, {"max", 60},
                                         {"pattern", ""}, {"autogeneratePattern", "[a-zA-Z0-9]{50}"},
                                         {"primaryKey", false}})) {
    return e;
  }
  if (Error e = add("password", "password", {{"hidden", true}, {"required", true}, {"min", 8}, {"max", 0},
                                             {"cost", 10}, {"pattern", ""}})) {
    return e;
  }
  if (!hasOptions) c.options = json::Write(auth::NewAuthOptions());
  return Error();
}

Error create(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto def = readDefinition(ev);
  if (!def.ok()) return def.error();
  auto c = records::Collection::FromJSONValue(*def);
  // System fields are added only when the definition lists fields. An error while adding them
  // takes the collection's place, so it gets the same 400.
  if (c.ok() && def->contains("fields")) {
    if (Error e = addSystemFields(*c, *def)) c = e;
  }
  if (!c.ok()) return http::NewBadRequestError("Failed to create collection: " + c.error().Text(), "{}", c.error());
  if (Error e = migrations::SaveCollection(app, *c)) {
    return http::NewBadRequestError("Failed to create collection: " + e.Text(), "{}", e);
  }
  // Read back by id so the reply shows what was stored, not the submitted definition.
  auto saved = app.Records().FindCollection(c->id);
  if (!saved.ok()) return http::NewBadRequestError("", "{}", saved.error());
  if (Error e = ev.JSON(200, collectionJSON(*saved))) return e;
  return automigrate(app, nullptr, &*saved);
}

// Account collections also take their options at the top level ({"authToken":{"duration":60}});
// each member given is merged into the options (the definition's "options" when it has one, else
// the stored ones). Token durations must be whole numbers of seconds, 0 (the settings' duration)
// or more; an error carries field errors for the reply.
constexpr const char* kAuthOptionKeys[] = {"authRule", "manageRule", "passwordAuth", "otp", "mfa",
                                           "authToken", "passwordResetToken", "emailChangeToken",
                                           "verificationToken", "fileToken"};

Error mergeAuthOptions(const records::Collection& c, Json& def) {
  // Applies when the collection is already auth or the definition turns it into one.
  const bool toAuth = def.contains("type") && def["type"].is_string() && def["type"] == "auth";
  if (!c.IsAuth() && !toAuth) return Error();
  // Top-level keys merge into the definition's options object when it has one, else into a parse
  // of the stored options; stored options that do not parse start as {}.
  Json opts = def.contains("options") && def["options"].is_object() ? def["options"]
                                                                    : Json::parse(c.options, nullptr, false);
  if (!opts.is_object()) opts = Json::object();
  bool merged = false;
  for (const char* k : kAuthOptionKeys) {
    auto it = def.find(k);
    if (it == def.end()) continue;
    // An object merges member by member into an existing object, e.g.
    // {"authToken":{"duration":60}} changes only the duration and keeps authToken's other members;
    // any other value replaces the key. The key is then erased so SetPropertiesFrom does not see
    // it at the top level.
    if (it->is_object() && opts.contains(k) && opts[k].is_object()) {
      for (auto& [m, v] : it->items()) opts[k][m] = v;
    } else {
      opts[k] = *it;
    }
    def.erase(k);
    merged = true;
  }
  Json errs = Json::object();
  for (const char* k : {"authToken", "passwordResetToken", "emailChangeToken", "verificationToken", "fileToken"}) {
    if (!opts.contains(k) || !opts[k].is_object() || !opts[k].contains("duration")) continue;
    const Json& d = opts[k]["duration"];
    // The duration must be a non-negative whole number. 60 passes; 60.5 fails because its int64
    // cast gives 60; -1 fails as negative. Every token kind is checked even when nothing was
    // merged, and each failure adds its own field error.
    if (!d.is_number() || d.get<double>() < 0 || d.get<double>() != static_cast<double>(static_cast<int64_t>(d.get<double>()))) {
      errs[k]["duration"] = {{"code", "validation_invalid_value"},
                             {"message", "Must be a whole number of seconds, 0 or more."}};
    }
  }
  if (!errs.empty()) {
    return http::NewBadRequestError("Failed to update collection.", json::Write(errs),
                                    Error::New("invalid token duration"));
  }
  // options are written back only when a top-level key was merged, so a definition without such
  // keys is left unchanged.
  if (merged) def["options"] = opts;
  return Error();
}

Error update(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto found = app.Records().FindCollection(ev.PathValue("collection"));
  if (!found.ok()) return http::NewNotFoundError("", found.error());
  // A copy taken before any change, for automigrate to compare with the saved collection.
  const records::Collection old = *found;
  auto def = readDefinition(ev);
  if (!def.ok()) return def.error();
  records::Collection c = *found;
  if (Error e = mergeAuthOptions(c, *def)) return e;
  if (Error e = c.SetPropertiesFrom(*def)) {
    return http::NewBadRequestError("Failed to update collection: " + e.Text(), "{}", e);
  }
  // An id in the definition is applied by SetPropertiesFrom first and then refused here, before
  // anything is saved.
  if (c.id != old.id) {
    return http::NewBadRequestError("Failed to update collection: the id cannot be changed", "{}");
  }
  if (Error e = migrations::SaveCollection(app, c)) {
    return http::NewBadRequestError("Failed to update collection: " + e.Text(), "{}", e);
  }
  auto saved = app.Records().FindCollection(c.id);
  if (!saved.ok()) return http::NewBadRequestError("", "{}", saved.error());
  if (Error e = ev.JSON(200, collectionJSON(*saved))) return e;
  return automigrate(app, &old, &*saved);
}

Error remove(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto found = app.Records().FindCollection(ev.PathValue("collection"));
  if (!found.ok()) return http::NewNotFoundError("", found.error());
  if (Error e = app.Records().DeleteCollection(*found)) {
    return http::NewBadRequestError("Failed to delete collection: " + e.Text(), "{}", e);
  }
  if (Error e = ev.NoContent(204)) return e;
  // The copy in found outlives the deletion, so automigrate still gets the removed collection
  // after the 204.
  return automigrate(app, &*found, nullptr);
}

Error truncate(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireSuperuser(ev)) return e;
  auto c = app.Records().FindCachedCollection(ev.PathValue("collection"));
  if (!c.ok()) return http::NewNotFoundError("", c.error());
  auto& store = app.Records();
  // Record by record, so that cascades and stored files go too; one transaction for all.
  Error err = app.DataDB().Write([&](db::Tx& tx) -> Error {
    while (true) {
      records::FindOptions opts;
      opts.limit = 1000;
      auto batch = store.FindRecords((*c)->id, opts, &tx);
      if (!batch.ok()) return batch.error();
      if (batch->empty()) return Error();
      for (const auto& r : *batch) {
        if (Error e = store.DeleteRecord(r, &tx)) return e;
      }
    }
  });
  if (err) return http::NewBadRequestError("Failed to truncate collection: " + err.Text(), "{}", err);
  return ev.NoContent(204);
}

}  // namespace

void BindCollectionApi(core::App& app, http::Router& router) {
  router.GET("/api/collections", [&app](http::RequestEvent& ev) { return list(app, ev); });
  router.POST("/api/collections", [&app](http::RequestEvent& ev) { return create(app, ev); });
  router.GET("/api/collections/{collection}", [&app](http::RequestEvent& ev) { return view(app, ev); });
  router.PATCH("/api/collections/{collection}", [&app](http::RequestEvent& ev) { return update(app, ev); });
  router.DELETE("/api/collections/{collection}", [&app](http::RequestEvent& ev) { return remove(app, ev); });
  router.DELETE("/api/collections/{collection}/truncate",
                [&app](http::RequestEvent& ev) { return truncate(app, ev); });
}

}  // namespace ormund::apis

/*
 * Serves the record routes of every collection through one RecordCrud object that the route
 * lambdas share. Each handler first resolves the collection from the cached collections and builds
 * the caller's request info. A caller who is not a superuser is refused when the rule for the call
 * is null; otherwise the rule becomes an SQL condition, checked in a DataDB() read or inside the
 * save. Creates and updates first pass a per-collection body limit, then readData,
 * ApplySubmittedData and a save. Anonymous views of public records are cached per commit mark, and
 * empty filtered searches are counted per collection and client IP.
 */
#include "ormund/apis/record_crud.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/apis/detail/create_group.h"
#include "ormund/apis/detail/list_query.h"
#include "ormund/apis/detail/params.h"
#include "ormund/apis/detail/record_apply.h"
#include "ormund/apis/detail/record_json.h"
#include "ormund/apis/detail/request_info.h"
#include "ormund/apis/detail/submitted_data.h"
#include "ormund/apis/detail/view_cache.h"
#include "ormund/auth/authenticate.h"
#include "ormund/auth/token.h"
#include "ormund/core/app.h"
#include "ormund/core/auth.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/middlewares.h"
#include "ormund/http/router.h"
#include "ormund/log/logger.h"
#include "ormund/query/record_page.h"
#include "ormund/query/record_query.h"
#include "ormund/query/record_resolver.h"
#include "ormund/records/collection.h"
#include "ormund/records/field_types.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"
#include "ormund/util/random.h"

namespace ormund::apis {

namespace {

using query::CollectionPtr;
using query::RequestInfo;
using filter::SqlPart;

constexpr std::string_view kMissingCollection = "Missing collection context.";
constexpr std::string_view kSuperusersOnly = "Only superusers can perform this action.";

// Clients that keep getting nothing from filtered searches of a collection with a list rule are
// slowed down a little, so that probing which records exist costs time.
class EmptySearchTracker {
 public:
  // Notes one empty search; true when the key made more than 3 within 3 seconds.
  bool Note(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> l(mu_);
    // Every 4096th call sweeps the whole map and drops keys whose newest call has left the window,
    // so keys of clients that stopped searching do not pile up. Between sweeps the map only grows.
    if (++calls_ % 4096 == 0) {
      for (auto it = seen_.begin(); it != seen_.end();) {
        if (it->second.empty() || now - it->second.back() > kWindow) it = seen_.erase(it);
        else ++it;
      }
    }
    // operator[] adds an empty deque for a key not seen before.
    auto& q = seen_[key];
    q.push_back(now);
    while (!q.empty() && now - q.front() > kWindow) q.pop_front();
    // At most 16 timestamps are kept per key. The answer only needs more than 3, so the cap bounds
    // memory for a busy key without changing the result.
    if (q.size() > 16) q.pop_front();
    // Example: calls at 0s, 1s, 2s and 2.5s leave sizes 1, 2, 3 and 4, so the fourth call returns
    // true. A fifth call at 6s first drops all four older entries, which are more than 3s old, and
    // returns false.
    return q.size() > 3;
  }

 private:
  static constexpr std::chrono::seconds kWindow{3};
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> seen_;
  // Counts every Note call under mu_, only to pace the sweeps.
  uint64_t calls_ = 0;
};

// Looks up the {collection} path value among the cached collections. A failed lookup becomes a 404
// with the given message and the lookup error as its cause.
Result<CollectionPtr> findCollection(core::App& app, const http::RequestEvent& ev,
                                     std::string_view missingMessage) {
  auto c = app.Records().FindCachedCollection(ev.PathValue("collection"));
  if (!c.ok()) return http::NewNotFoundError(missingMessage, c.error());
  return std::move(*c);
}

// A collection's body limit for create and update: the default limit plus, for each file field,
// its size limit times its maximum number of files.
uint64_t bodyLimitOf(const records::Collection& c) {
  // Example: one file field with maxSize 5 MB and maxSelect 3 adds 15 MB. A field with maxSize 0
  // and maxSelect 0 adds kDefaultMaxSize once.
  uint64_t limit = http::kDefaultBodyLimit;
  for (const auto& f : c.fields()) {
    auto* ff = dynamic_cast<const records::FileField*>(f.get());
    if (!ff) continue;
    uint64_t size = ff->maxSize > 0 ? static_cast<uint64_t>(ff->maxSize)
                                    : static_cast<uint64_t>(records::FileField::kDefaultMaxSize);
    uint64_t count = ff->maxSelect > 0 ? static_cast<uint64_t>(ff->maxSelect) : 1;
    limit += size * count;
  }
  return limit;
}

// Takes the place of the standard body limit on create and update. A declared Content-Length above
// the collection's limit is refused with 413 before any of the body is read. Otherwise the limit
// is set on the event for the later ReadBody.
http::Middleware collectionBodyLimit(core::App& app) {
  return [&app](http::RequestEvent& ev, const http::Handler& next) -> Error {
    auto c = findCollection(app, ev, "Missing or invalid collection context.");
    if (!c.ok()) return c.error();
    uint64_t limit = bodyLimitOf(**c);
    const auto& cl = ev.request().contentLength;
    if (cl && *cl > limit) return http::NewRequestEntityTooLargeError("", http::ErrBodyTooLarge);
    ev.SetBodyLimit(limit);
    return next(ev);
  };
}

// Reads the submitted data of a create or update.
Result<detail::SubmittedData> readData(http::RequestEvent& ev) {
  auto body = ev.ReadBody();
  // An ApiError from the read is returned as it is, so its status survives. Every other read
  // failure becomes a 400 with {} as data.
  if (!body.ok()) {
    if (As<http::ApiError>(body.error())) return body.error();  // 413
    return http::NewBadRequestError("Failed to read the submitted data.", "{}", body.error());
  }
  // How the body is parsed depends on the Content-Type header. An unsupported type gets its own
  // message, and every other parse failure gets the generic one.
  auto data = detail::ReadSubmittedData(ev.Header("Content-Type"), *body);
  if (!data.ok()) {
    if (Is(data.error(), detail::ErrUnsupportedContentType)) {
      return http::NewBadRequestError("Unsupported Content-Type.", "{}", data.error());
    }
    return http::NewBadRequestError("Failed to read the submitted data.", "{}", data.error());
  }
  return std::move(*data);
}

Error writeRecord(core::App& app, http::RequestEvent& ev, const records::Record& r,
                  const RequestInfo& info) {
  std::string expand = ev.QueryValue("expand");
  std::vector<detail::ExpandMap> ex;
  // ExpandRecords gets a vector of one record, so ex[0], when present, is r's expand map.
  if (!expand.empty()) ex = detail::ExpandRecords(app, std::vector<records::Record>{r}, expand, info);
  detail::RecordWriter w(r.collection(), info);
  return ev.JSON(200, w.Write(r, ex.empty() ? nullptr : &ex[0]));
}

// The record addressed by the path, when it exists and passes the rule; 404 otherwise.
Result<records::Record> findWithRule(core::App& app, const CollectionPtr& c, std::string_view id,
                                     const std::optional<std::string>& rule, RequestInfo& info) {
  // An empty id cannot match anything, so it is a 404 without a lookup.
  if (id.empty()) return http::NewNotFoundError();
  auto rec = app.Records().FindRecordById(c->id, id);
  if (!rec.ok()) return http::NewNotFoundError("", rec.error());
  // RuleCondition gives an optional SQL condition, empty when the rule adds no filter. Only a
  // present condition is run against this record's id in a read.
  auto cond = query::RuleCondition(app, c, rule, info, &*rec);
  if (!cond.ok()) return http::NewBadRequestError("", "{}", cond.error());
  if (*cond) {
    bool match = false;
    Error err = app.DataDB().Read([&](db::Conn& conn) -> Error {
      auto m = query::RecordMatches(conn, c, id, {**cond});
      if (!m.ok()) return m.error();
      match = *m;
      return Error();
    });
    if (err) return http::NewBadRequestError("", "{}", err);
    // A record that exists but fails the rule gets the same bare 404 as a missing one.
    if (!match) return http::NewNotFoundError();
  }
  return rec;
}

// The first steps of a call on one record by id (view, delete): the collection, the id and the
// caller; 404 for a missing collection or id, 403 when the collection's rule for the call is unset
// and the caller is not a superuser.
struct RecordCall {
  CollectionPtr coll;
  std::string id;
  RequestInfo info;
};
// rule points to the Collection member that holds the rule for this call, so View and Delete share
// these checks. The id is checked before the caller's info is built.
Result<RecordCall> beginRecordCall(core::App& app, const http::RequestEvent& ev,
                                   std::optional<std::string> records::Collection::*rule) {
  auto c = findCollection(app, ev, kMissingCollection);
  if (!c.ok()) return c.error();
  RecordCall call{std::move(*c), ev.PathValue("id"), {}};
  if (call.id.empty()) return http::NewNotFoundError();
  call.info = detail::MakeRequestInfo(ev);
  // Only a null rule means superusers only; an empty rule lets everyone pass this check.
  if (!((*call.coll).*rule) && !call.info.IsSuperuser()) return http::NewForbiddenError(kSuperusersOnly);
  return call;
}

Error failedSave(std::string_view message, const Error& err) {
  // Field errors found inside the save error become the 400's data; without them the data is {}.
  std::string data = detail::FieldErrorsData(err).value_or("{}");
  return http::NewBadRequestError(message, std::move(data), err);
}

// The placeholder superuser of the first start, when the request carries its token: it may only
// create the first real superuser.
std::shared_ptr<const records::Record> installerAccount(core::App& app, const http::RequestEvent& ev) {
  // Returns null, never an error, when the header, the token or the installer check fails. The
  // token must resolve to an auth-type record that IsInstallerAccount accepts.
  std::string_view token = ev.Header("Authorization");
  // Example: "bearer  abc" loses its seven-character prefix here (case is ignored), then the loop
  // below strips the extra space, which leaves "abc".
  if (token.size() >= 7 && http::EqualFold(token.substr(0, 7), "Bearer ")) token.remove_prefix(7);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  if (token.empty()) return nullptr;
  auto rec = auth::FindRecordByToken(app, token, auth::kTokenTypeAuth);
  if (!rec.ok() || !auth::IsInstallerAccount(*rec)) return nullptr;
  return std::make_shared<const records::Record>(std::move(*rec));
}

class RecordCrud {
 public:
  // grouped: concurrent creates share transactions (the routes); else each create is written in
  // the calling thread's transaction, or its own (the batch route).
  explicit RecordCrud(core::App& app, bool grouped = true)
      : app_(app), grouped_(grouped), creates_(app.DataDB()) {}

  // Non-superusers are refused some filter and sort terms. The list rule and the filter each add a
  // where part, the sort and paging come from the query, and the page is read in one read
  // transaction.
  Error List(http::RequestEvent& ev) {
    auto c = findCollection(app_, ev, kMissingCollection);
    if (!c.ok()) return c.error();
    const CollectionPtr& coll = *c;
    RequestInfo info = detail::MakeRequestInfo(ev);
    const bool su = info.IsSuperuser();
    if (!coll->listRule && !su) return http::NewForbiddenError(kSuperusersOnly);

    const std::string filter = ev.QueryValue("filter");
    const std::string sort = ev.QueryValue("sort");
    if (!su) {
      // This is a plain substring search in the raw text, made before any parsing, so the names
      // are refused anywhere in filter or sort.
      for (std::string_view banned : {"@collection.", "@request."}) {
        if (filter.find(banned) != std::string::npos || sort.find(banned) != std::string::npos) {
          return http::NewForbiddenError("Only superusers can filter by " + std::string(banned));
        }
      }
    }
    auto p = detail::ReadListParams(ev);
    if (!p.ok()) return p.error();
    std::vector<SqlPart> where;
    auto rule = query::RuleCondition(app_, coll, coll->listRule, info);
    if (!rule.ok()) return http::NewBadRequestError("", "{}", rule.error());
    if (*rule) where.push_back(std::move(**rule));
    auto cond = query::FilterCondition(app_, coll, filter, info);
    if (!cond.ok()) return http::NewBadRequestError("", "{}", cond.error());
    if (!cond->sql.empty()) where.push_back(std::move(*cond));
    auto order = query::SortClause(app_, coll, sort, info);
    if (!order.ok()) return http::NewBadRequestError("", "{}", order.error());

    int64_t total = -1;
    std::vector<records::Record> items;
    Error err = app_.DataDB().Read([&](db::Conn& conn) -> Error {
      // The total is counted only when skipTotal is off; page->total is copied either way.
      auto page = query::ListRecordPage(conn, coll, where, *order, p->perPage, p->Offset(), !p->skipTotal);
      if (!page.ok()) return page.error();
      total = page->total;
      items = std::move(page->items);
      return Error();
    });
    if (err) return http::NewBadRequestError("", "{}", err);

    std::string expand = ev.QueryValue("expand");
    std::vector<detail::ExpandMap> ex;
    if (!expand.empty()) ex = detail::ExpandRecords(app_, items, expand, info);

    // Only counted for a non-superuser's filtered search that found nothing in a collection whose
    // list rule is a non-empty filter. Once Note reports more than 3 within the window, the reply
    // waits a random 0 to 99 ms, parsed from two random digits.
    if (!su && items.empty() && !filter.empty() && coll->listRule && !coll->listRule->empty()) {
      std::string key = coll->id + "|" + http::RealIP(ev, *app_.Settings().Get());
      if (emptySearches_.Note(key)) {
        fiber::SleepFor(std::chrono::milliseconds(std::stoi(RandomString(2, "0123456789"))));
      }
    }

    std::string out;
    // The reserve is a guess of 400 bytes per record. Records are appended in page order, each
    // with the expand map at the same index.
    out.reserve(16 + items.size() * 400);
    out += '[';
    detail::RecordWriter writer(*coll, info);
    for (size_t i = 0; i < items.size(); i++) {
      if (i) out += ',';
      writer.Append(out, items[i], ex.empty() ? nullptr : &ex[i]);
    }
    out += ']';
    // ListEnvelope wraps the array with the paging values and total, and the pick mode tells
    // ev.JSON which shape it is given.
    out = detail::ListEnvelope(out, *p, total);
    return ev.JSON(200, out, http::PickMode::kListEnvelope);
  }

  Error View(http::RequestEvent& ev) {
    auto call = beginRecordCall(app_, ev, &records::Collection::viewRule);
    if (!call.ok()) return call.error();
    const CollectionPtr& coll = call->coll;
    const std::string& id = call->id;
    RequestInfo& info = call->info;
    // A public record asked for by anyone without parameters reads the same for everyone: its
    // body is kept until the next commit.
    std::optional<db::CommitMark> mark;
    // Cached only when there is no auth, the view rule is exactly empty and there is no query
    // string, so no expand or other parameter can change the body. When the database gives no
    // mark, both lookup and store are skipped.
    if (!info.auth && coll->viewRule && coll->viewRule->empty() && ev.request().rawQuery.empty()) {
      mark = app_.DataDB().Mark();
      if (mark) {
        if (auto body = views_.Find(*mark, coll.get(), id)) return ev.JSON(200, *body);
      }
    }
    auto rule = query::RuleCondition(app_, coll, coll->viewRule, info);
    if (!rule.ok()) return http::NewBadRequestError("", "{}", rule.error());
    // The id and the view rule go into one query limited to 1 row, so a record that fails the rule
    // is a plain 404.
    std::vector<SqlPart> where{query::IdEquals(*coll, id)};
    if (*rule) where.push_back(std::move(**rule));
    std::vector<records::Record> found;
    Error err = app_.DataDB().Read([&](db::Conn& conn) -> Error {
      auto recs = query::QueryRecords(conn, coll, where, {}, 1);
      if (!recs.ok()) return recs.error();
      found = std::move(*recs);
      return Error();
    });
    if (err) return http::NewBadRequestError("", "{}", err);
    if (found.empty()) return http::NewNotFoundError();
    // Without a mark the reply may expand relations. With one the query string is empty, so the
    // plain body is both sent and kept.
    if (!mark) return writeRecord(app_, ev, found[0], info);
    std::string body = detail::RecordWriter(found[0].collection(), info).Write(found[0]);
    Error sent = ev.JSON(200, body);
    // Kept under the mark taken before the read, and done after sending; the send result is
    // returned afterwards.
    views_.Put(*mark, coll, id, std::move(body));
    return sent;
  }

  Error Create(http::RequestEvent& ev) {
    auto c = findCollection(app_, ev, kMissingCollection);
    if (!c.ok()) return c.error();
    const CollectionPtr& coll = *c;
    RequestInfo info = detail::MakeRequestInfo(ev);
    std::shared_ptr<const records::Record> installer;
    // Only an anonymous create in the superusers collection looks for the installer token. When
    // one is found, the checks below treat the placeholder account as the caller.
    if (!info.auth && coll->name == core::kSuperusers) {
      installer = installerAccount(app_, ev);
      if (installer) info.auth = installer;
    }
    const bool su = info.IsSuperuser();
    if (!coll->createRule && !su) return http::NewForbiddenError(kSuperusersOnly);

    auto data = readData(ev);
    if (!data.ok()) return data.error();
    // info.body points into data, which lives until Create returns, so the create rule can see the
    // submitted values.
    info.body = &data->data;

    auto rec = app_.Records().NewRecord(coll->id);
    if (!rec.ok()) return http::NewBadRequestError("Failed to create record.", "{}", rec.error());
    std::map<std::string, records::FieldError> errs;
    detail::ApplySubmittedData(*rec, *data, {su, true}, errs);
    // Field errors are gathered for all fields and returned together in one 400.
    if (!errs.empty()) {
      return http::NewBadRequestError("Failed to create record.", detail::FieldErrorsJSON(errs));
    }

    auto rule = query::RuleCondition(app_, coll, coll->createRule, info);
    if (!rule.ok()) return http::NewBadRequestError("Failed to create record.", "{}", rule.error());
    // With a rule the record is saved on trial: kept only when the saved record passes it.
    static const Error kRuleFailed = Error::New("the record does not satisfy the create rule");
    // Runs inside a transaction: the record is written, and when the rule gives a condition the
    // stored row must match it. Returning kRuleFailed makes the write undone, as the save then
    // fails.
    auto save = [&](db::Tx& tx) -> Error {
      if (Error e = app_.Records().SaveRecord(*rec, &tx)) return e;
      if (!*rule) return Error();
      auto m = query::RecordMatches(tx.conn(), coll, rec->Id(), {**rule});
      if (!m.ok()) return m.error();
      return *m ? Error() : kRuleFailed;
    };
    // grouped_ is false only for the handlers built by NewRecordHandlers.
    Error err = grouped_ ? creates_.Save(save) : app_.DataDB().Write(save);
    if (err) return failedSave("Failed to create record.", err);

    // The placeholder is looked up again before it is deleted. A failed delete is only logged, and
    // info.auth is cleared so the reply is written as for an anonymous caller.
    if (installer) {
      // The first real superuser exists: the placeholder has served its purpose.
      auto placeholder = app_.Records().FindRecordById(installer->collection().id, installer->Id());
      if (placeholder.ok()) {
        if (Error e = app_.Records().DeleteRecord(*placeholder)) {
          app_.Logger().Warn("Failed to delete the installer account", {{"error", e.Text()}});
        }
      }
      info.auth = nullptr;
    }
    return writeRecord(app_, ev, *rec, info);
  }

  // The body is read before the record is loaded, so the update rule can see the submitted data
  // through info.body when findWithRule checks the stored record.
  Error Update(http::RequestEvent& ev) {
    auto c = findCollection(app_, ev, kMissingCollection);
    if (!c.ok()) return c.error();
    const CollectionPtr& coll = *c;
    RequestInfo info = detail::MakeRequestInfo(ev);
    const bool su = info.IsSuperuser();
    if (!coll->updateRule && !su) return http::NewForbiddenError(kSuperusersOnly);

    auto data = readData(ev);
    if (!data.ok()) return data.error();
    info.body = &data->data;

    auto rec = findWithRule(app_, coll, ev.PathValue("id"), coll->updateRule, info);
    if (!rec.ok()) return rec.error();
    std::map<std::string, records::FieldError> errs;
    // The second flag is false here and true in Create.
    detail::ApplySubmittedData(*rec, *data, {su, false}, errs);
    if (!errs.empty()) {
      return http::NewBadRequestError("Failed to update record.", detail::FieldErrorsJSON(errs));
    }
    if (Error err = app_.Records().SaveRecord(*rec)) return failedSave("Failed to update record.", err);
    return writeRecord(app_, ev, *rec, info);
  }

  Error Delete(http::RequestEvent& ev) {
    auto call = beginRecordCall(app_, ev, &records::Collection::deleteRule);
    if (!call.ok()) return call.error();
    const CollectionPtr& coll = call->coll;
    auto rec = findWithRule(app_, coll, call->id, coll->deleteRule, call->info);
    if (!rec.ok()) return rec.error();
    // A failed delete, for example while a required relation still points to the record, becomes a
    // 400 with that hint.
    if (Error err = app_.Records().DeleteRecord(*rec)) {
      return http::NewBadRequestError(
          "Failed to delete record. Make sure that the record is not part of a required relation "
          "reference.",
          "{}", err);
    }
    return ev.NoContent(204);
  }

 private:
  core::App& app_;
  const bool grouped_;
  EmptySearchTracker emptySearches_;
  detail::CreateGroup creates_;
  detail::ViewCache views_;  // anonymous views of public records, until the next commit
};

}  // namespace

// Builds handlers without grouping around one shared RecordCrud. bodyLimit gives 0 for an unknown
// collection. The lambdas capture app by reference, so the app must outlive the handlers.
RecordHandlers NewRecordHandlers(core::App& app) {
  auto api = std::make_shared<RecordCrud>(app, false);
  RecordHandlers h;
  h.view = [api](http::RequestEvent& ev) { return api->View(ev); };
  h.create = [api](http::RequestEvent& ev) { return api->Create(ev); };
  h.update = [api](http::RequestEvent& ev) { return api->Update(ev); };
  h.remove = [api](http::RequestEvent& ev) { return api->Delete(ev); };
  h.bodyLimit = [&app](std::string_view collection) -> uint64_t {
    auto c = app.Records().FindCachedCollection(collection);
    return c.ok() ? bodyLimitOf(**c) : 0;
  };
  return h;
}

void BindRecordCrudApi(core::App& app, http::Router& router) {
  // Gives the HTTP layer the function that turns an error's field errors into reply data.
  http::RegisterFieldErrors(detail::FieldErrorsData);
  // Every route captures this one RecordCrud, so the tracker, the create group and the view cache
  // are shared by all requests.
  auto api = std::make_shared<RecordCrud>(app);
  const std::string base = "/api/collections/{collection}/records";
  router.GET(base, [api](http::RequestEvent& ev) { return api->List(ev); });
  // A view is a point read of the local data file (and of the related records it expands):
  // anonymous ones may run on the I/O thread.
  router.GET(base + "/{id}", [api](http::RequestEvent& ev) { return api->View(ev); });
  // Create and update unbind the standard body limit middleware and bind the per-collection limit
  // in its place.
  router.POST(base, [api](http::RequestEvent& ev) { return api->Create(ev); })
      .Unbind(std::string(http::kBodyLimitId))
      .Bind(collectionBodyLimit(app));
  router.PATCH(base + "/{id}", [api](http::RequestEvent& ev) { return api->Update(ev); })
      .Unbind(std::string(http::kBodyLimitId))
      .Bind(collectionBodyLimit(app));
  router.DELETE(base + "/{id}", [api](http::RequestEvent& ev) { return api->Delete(ev); });
}

}  // namespace ormund::apis

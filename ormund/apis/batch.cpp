/*
 * Turns a batch body into checked sub-requests and runs them one after another through the records
 * API's create, update and delete handlers, all inside a single data.db write transaction.
 * readRequest turns each entry into a SubRequest and rejects anything that is not a record create,
 * upsert, update or delete. Handle collects every entry's error before anything runs.
 * BatchApi::run builds a fresh RequestEvent for each sub-request, with the caller's headers and
 * account, and turns the handler's reply or error into an Outcome. Handle stops at the first
 * non-2xx outcome or at the deadline, which fails the transaction; otherwise it answers with the
 * list of outcomes.
 */
#include "ormund/apis/batch.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ormund/apis/record_crud.h"
#include "ormund/auth/authenticate.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/middlewares.h"
#include "ormund/http/path.h"
#include "ormund/http/request_event.h"
#include "ormund/http/router.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace ormund::apis {

namespace {

using Json = nlohmann::json;

// Body limit of the batch route when the settings' maxBodySize is 0 or less: 128 MiB (128 << 20
// bytes).
constexpr uint64_t kDefaultBatchBody = 128ull << 20;

// What a sub-request gets as its body.
class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // Moves the whole string out on the first Read, so a second Read yields an empty body. A string
  // longer than limit is refused before anything is moved.
  Error Read(std::string& out, uint64_t limit) override {
    if (s_.size() > limit) return http::ErrBodyTooLarge;
    out = std::move(s_);
    return Error();
  }

 private:
  std::string s_;
};

struct SubRequest {
  std::string method;
  std::string path, rawPath, rawQuery;
  std::string collection, id;
  std::string body;  // JSON text
  std::vector<std::pair<std::string, std::string>> headers;
  enum Action { kCreate, kUpsert, kUpdate, kDelete } action = kCreate;
};

Json fieldError(const std::string& code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

Error invalidBatch(const Json& data) {
  return http::NewBadRequestError("Failed to read the submitted batch data.", json::Write(data));
}

// Reads one entry of "requests"; a field error text otherwise.
Result<SubRequest> readRequest(const Json& r) {
  if (!r.is_object()) return Error::New("Must be an object with method and url.");
  SubRequest s;
  auto text = [&](const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.method = text("method");
  // The method is compared in upper case, so "patch" counts as PATCH.
  for (auto& ch : s.method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string url = text("url");
  // Only the part before the first '?' is unescaped and matched against the routes; the query is
  // passed on raw.
  auto q = url.find('?');
  s.rawPath = url.substr(0, q);
  if (q != std::string::npos) s.rawQuery = url.substr(q + 1);
  auto decoded = http::PathUnescape(s.rawPath);
  if (!decoded.ok()) return Error::New("Invalid url.");
  s.path = *decoded;
  // /api/collections/{collection}/records[/{id}]
  std::vector<std::string> seg;
  // Splitting starts after the leading '/', and a trailing '/' yields a final empty segment.
  // "/api/collections/posts/records/abc" gives api, collections, posts, records, abc (five
  // segments). "/api/collections/posts/records/" also gives five, but with an empty last one,
  // which no action accepts.
  size_t start = 1;
  while (start <= s.path.size()) {
    size_t end = s.path.find('/', start);
    if (end == std::string::npos) end = s.path.size();
    seg.push_back(s.path.substr(start, end - start));
    start = end + 1;
  }
  const bool records = s.path.rfind("/api/collections/", 0) == 0 && seg.size() >= 4 && seg[3] == "records" &&
                       !seg[2].empty();
  if (records) s.collection = seg[2];
  if (records && seg.size() == 4 && s.method == "POST") {
    s.action = SubRequest::kCreate;
  } else if (records && seg.size() == 4 && s.method == "PUT") {
    s.action = SubRequest::kUpsert;
  } else if (records && seg.size() == 5 && !seg[4].empty() && s.method == "PATCH") {
    s.action = SubRequest::kUpdate;
    s.id = seg[4];
  } else if (records && seg.size() == 5 && !seg[4].empty() && s.method == "DELETE") {
    s.action = SubRequest::kDelete;
    s.id = seg[4];
  } else {
    return Error::New(
        "Only record create (POST), upsert (PUT), update (PATCH) and delete (DELETE) requests are "
        "allowed.");
  }
  auto body = r.find("body");
  // An absent or null body leaves body empty; any other non-object is a field error.
  if (body != r.end() && !body->is_null()) {
    if (!body->is_object()) return Error::New("The body must be a JSON object.");
    s.body = body->dump();
  }
  auto headers = r.find("headers");
  // Headers that are not an object are ignored, and so are members whose value is not a string.
  if (headers != r.end() && headers->is_object()) {
    for (auto& [k, v] : headers->items()) {
      if (v.is_string()) s.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return s;
}

struct Outcome {
  int status = 0;
  Json body;  // null for no body
};

class BatchApi {
 public:
  explicit BatchApi(core::App& app) : app_(app), records_(NewRecordHandlers(app)) {}

  Error Handle(http::RequestEvent& ev) {
    const auto settings = app_.Settings().Get();
    // The settings are read once, so the whole batch runs under one set of limits.
    if (!settings->batch.enabled) return http::NewForbiddenError("Batch requests are not allowed.");
    auto raw = ev.ReadBody();
    if (!raw.ok()) {
      // API errors from reading, such as a body over its limit, keep their own reply; any other
      // read failure becomes the batch error with empty data.
      if (As<http::ApiError>(raw.error())) return raw.error();
      return invalidBatch(Json::object());
    }
    Json in = Json::parse(*raw, nullptr, false);
    if (!in.is_object() || !in.contains("requests") || !in["requests"].is_array() || in["requests"].empty()) {
      return invalidBatch({{"requests", fieldError("validation_required", "Cannot be blank.")}});
    }
    const Json& list = in["requests"];
    if (list.size() > static_cast<size_t>(settings->batch.maxRequests)) {
      return invalidBatch({{"requests", fieldError("validation_length_too_long",
                                                   "The maximum allowed number of requests is " +
                                                       std::to_string(settings->batch.maxRequests) + ".")}});
    }
    std::vector<SubRequest> reqs;
    Json errs = Json::object();
    // Every entry is checked before any runs, so one reply lists all bad entries keyed by index,
    // e.g. {"requests":{"1":{...},"3":{...}}}.
    for (size_t i = 0; i < list.size(); i++) {
      auto r = readRequest(list[i]);
      if (!r.ok()) {
        errs[std::to_string(i)] = fieldError("validation_invalid_value", r.error().Text());
        continue;
      }
      reqs.push_back(std::move(*r));
    }
    if (!errs.empty()) return invalidBatch({{"requests", errs}});

    // The deadline is checked only before each sub-request starts, so a slow request is not cut
    // short; the batch ends at the next one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings->batch.timeoutSeconds);
    std::vector<Outcome> results;
    size_t failed = 0;
    Json failure;
    // A static error lets Is() tell the batch's own stop apart from a failure of the database
    // itself; the latter gets a 400 without per-request data.
    static const Error kFailed = Error::New("batch request failed");
    Error err = app_.DataDB().Write([&](db::Tx&) -> Error {
      for (size_t i = 0; i < reqs.size(); i++) {
        if (std::chrono::steady_clock::now() > deadline) {
          failed = i;
          failure = fieldError("batch_timeout", "The batch took longer than its time limit.");
          return kFailed;
        }
        Outcome o = run(ev, reqs[i]);
        if (o.status < 200 || o.status > 299) {
          // failed keeps the index of the stopping request, e.g. the third request gives
          // data.requests."2", with that request's error reply as response.
          failed = i;
          failure = fieldError("batch_request_failed", "Batch request failed.");
          failure["response"] = o.body;
          return kFailed;
        }
        results.push_back(std::move(o));
      }
      return Error();
    });
    if (err) {
      if (!Is(err, kFailed)) {
        return http::NewBadRequestError("Batch transaction failed.", "{}", err);
      }
      Json data = {{"requests", {{std::to_string(failed), failure}}}};
      return http::NewBadRequestError("Batch transaction failed.", json::Write(data), err);
    }
    Json out = Json::array();
    for (auto& r : results) out.push_back({{"status", r.status}, {"body", std::move(r.body)}});
    return ev.JSON(200, json::Write(out));
  }

 private:
  // Runs one request through the records API's handler with the caller's account.
  Outcome run(const http::RequestEvent& outer, const SubRequest& s) {
    http::Request req;
    req.method = s.method;
    req.rawPath = s.rawPath;
    req.path = s.path;
    req.rawQuery = s.rawQuery;
    req.target = s.rawPath + (s.rawQuery.empty() ? "" : "?" + s.rawQuery);
    req.remoteIP = outer.request().remoteIP;
    req.remotePort = outer.request().remotePort;
    // The caller's headers carry over except Content-Length and Content-Type, which describe the
    // batch body rather than this one.
    for (const auto& [k, v] : outer.request().headers.All()) {
      if (http::EqualFold(k, "Content-Length") || http::EqualFold(k, "Content-Type")) continue;
      req.headers.Add(k, v);
    }
    for (const auto& [k, v] : s.headers) {
      // An entry may set its own headers but not Authorization or Content-Length, so it runs with
      // the caller's Authorization header and the real length.
      if (http::EqualFold(k, "Authorization") || http::EqualFold(k, "Content-Length")) continue;
      req.headers.Set(k, v);
    }
    if (!s.body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.contentLength = s.body.size();
    }
    http::RequestEvent ev(std::move(req), std::make_shared<StringBody>(s.body));
    // The auth record is copied from the outer event instead of being resolved again, so the
    // records handlers see the caller's account.
    auth::SetAuthRecord(ev, auth::AuthRecord(outer));
    ev.SetPathValue("collection", s.collection);

    http::Handler handler;
    switch (s.action) {
      case SubRequest::kCreate:
        handler = records_.create;
        break;
      case SubRequest::kUpsert: {
        handler = records_.create;
        // An upsert becomes an update of that record only when its body has a non-empty string id
        // naming an existing record of the collection; otherwise it stays a create.
        Json body = Json::parse(s.body.empty() ? "{}" : s.body, nullptr, false);
        auto id = body.find("id");
        if (id != body.end() && id->is_string() && !id->get<std::string>().empty()) {
          auto existing = app_.Records().FindRecordById(s.collection, id->get<std::string>());
          if (existing.ok()) {
            handler = records_.update;
            ev.SetPathValue("id", id->get<std::string>());
          }
        }
        break;
      }
      case SubRequest::kUpdate:
        handler = records_.update;
        ev.SetPathValue("id", s.id);
        break;
      case SubRequest::kDelete:
        handler = records_.remove;
        ev.SetPathValue("id", s.id);
        break;
    }
    Error err;
    if (s.action != SubRequest::kDelete) {
      // Deletes send no body and skip this check. For the others, a limit of 0 means the
      // collection has no context and gives 404, and a body over the limit gives 413 before the
      // handler runs.
      const uint64_t limit = records_.bodyLimit(s.collection);
      if (limit == 0) {
        err = http::NewNotFoundError("Missing or invalid collection context.");
      } else if (s.body.size() > limit) {
        err = http::NewRequestEntityTooLargeError("", http::ErrBodyTooLarge);
      } else {
        ev.SetBodyLimit(limit);
      }
    }
    if (!err) err = handler(ev);
    Outcome o;
    if (err) {
      // A handler error is shaped like the reply a single request would get: data, message and
      // status.
      http::ApiError api = http::ToApiError(err);
      o.status = api.status;
      o.body = {{"data", Json::parse(api.data, nullptr, false)}, {"message", api.message}, {"status", api.status}};
      return o;
    }
    o.status = ev.Status();
    if (!ev.reply().body.empty()) o.body = Json::parse(ev.reply().body, nullptr, false);
    return o;
  }

  core::App& app_;
  RecordHandlers records_;
};

}  // namespace

void BindBatchApi(core::App& app, http::Router& router) {
  auto api = std::make_shared<BatchApi>(app);
  router.POST("/api/batch", [api](http::RequestEvent& ev) { return api->Handle(ev); })
      .Unbind(std::string(http::kBodyLimitId))
      .Bind([&app](http::RequestEvent& ev, const http::Handler& next) -> Error {
        // The route's default limit is replaced by the settings' batch limit, and a declared
        // Content-Length over it is refused before any of the body is read.
        const int64_t max = app.Settings().Get()->batch.maxBodySize;
        const uint64_t limit = max > 0 ? static_cast<uint64_t>(max) : kDefaultBatchBody;
        const auto& cl = ev.request().contentLength;
        if (cl && *cl > limit) return http::NewRequestEntityTooLargeError("", http::ErrBodyTooLarge);
        ev.SetBodyLimit(limit);
        return next(ev);
      });
}

}  // namespace ormund::apis

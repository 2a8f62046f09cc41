/*
 * Password sign-in, token refresh and the listing of auth methods for account collections.
 * authWithPassword reads the body in any supported form, validates the identity, password and
 * identityField, finds the account, checks its password and then its auth rule. authRefresh checks
 * the same rule for the account already signed in. Both end in authReply, which issues a new auth
 * token and writes {"record":...,"token":...}. BindRecordAuthApi installs the token maker and
 * gives collections their secrets before the routes are registered, logging rather than failing
 * when the secrets cannot be set.
 */
#include "ormund/apis/record_auth.h"

#include <nlohmann/json.hpp>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/apis/detail/record_json.h"
#include "ormund/apis/detail/request_info.h"
#include "ormund/apis/detail/submitted_data.h"
#include "ormund/auth/authenticate.h"
#include "ormund/auth/login.h"
#include "ormund/auth/options.h"
#include "ormund/auth/token.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/router.h"
#include "ormund/log/logger.h"
#include "ormund/query/record_query.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace ormund::apis {

namespace {

using Json = nlohmann::json;

// A form value read back as the text it was sent as (form data turns "123" into a number).
std::optional<std::string> textOf(const Json* v) {
  // Objects, arrays and null give nullopt, so they count as missing values.
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) {
    std::string s;
    // A number goes through a double and is written out again, so a form identity "123" is looked
    // up as text.
    json::AppendNumber(s, v->get<double>());
    return s;
  }
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  return std::nullopt;
}

const Json* member(const Json& o, const char* k) {
  auto it = o.find(k);
  // The pointer refers into o and is valid only while o is alive and unchanged.
  return it == o.end() ? nullptr : &*it;
}

Error authReply(core::App& app, http::RequestEvent& ev, const records::Record& account) {
  auto token = auth::NewAuthToken(app, account);
  if (!token.ok()) return http::NewBadRequestError("Failed to authenticate.", "{}", token.error());
  query::RequestInfo info = detail::MakeRequestInfo(ev);
  info.auth = std::make_shared<const records::Record>(account);
  detail::RecordWriter writer(account.collection(), info);
  // ExpandRecords works on a list, so the account is wrapped in one and ex[0] holds its expansion.
  std::vector<records::Record> one{account};
  std::string expand = ev.QueryValue("expand");
  std::vector<detail::ExpandMap> ex;
  // Expansion runs only when the query asks for it and is evaluated as the account itself.
  if (!expand.empty()) ex = detail::ExpandRecords(app, one, expand, info);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("record").Raw(writer.Write(account, ex.empty() ? nullptr : &ex[0]));
  w.Key("token").String(*token);
  w.EndObject();
  return ev.JSON(200, out);
}

// The collection's auth rule for an account that proved who it is.
Result<bool> passesAuthRule(core::App& app, const query::CollectionPtr& c,
                            const auth::AuthOptions& opts, const records::Record& account,
                            http::RequestEvent& ev) {
  // A null auth rule refuses every account, superusers included; an empty rule admits everyone.
  if (!opts.authRule) return false;
  if (opts.authRule->empty()) return true;
  query::RequestInfo info = detail::MakeRequestInfo(ev);
  info.auth = std::make_shared<const records::Record>(account);
  // The superuser check uses the account being authenticated, not the caller of the request.
  if (info.IsSuperuser()) return true;
  auto cond = query::RuleCondition(app, c, opts.authRule, info);
  if (!cond.ok()) return cond.error();
  // A rule that yields no condition admits the account.
  if (!*cond) return true;
  bool match = false;
  Error err = app.DataDB().Read([&](db::Conn& conn) -> Error {
    auto m = query::RecordMatches(conn, c, account.Id(), {**cond});
    if (!m.ok()) return m.error();
    match = *m;
    return Error();
  });
  if (err) return err;
  return match;
}

Error authWithPassword(core::App& app, http::RequestEvent& ev) {
  auto c = app.Records().FindCachedCollection(ev.PathValue("collection"));
  if (!c.ok()) return http::NewNotFoundError("Missing collection context.", c.error());
  auto opts = auth::ReadAuthOptions(**c);
  // Options that cannot be read are treated as password sign-in being disabled.
  if (!opts.ok() || !opts->passwordAuthEnabled) {
    return http::NewForbiddenError("The collection is not configured to allow password authentication.");
  }
  auto body = ev.ReadBody();
  if (!body.ok()) {
    // An API error raised while reading the body is returned unchanged; any other error becomes a
    // 400.
    if (As<http::ApiError>(body.error())) return body.error();
    return http::NewBadRequestError("An error occurred while loading the submitted data.", "{}",
                                    body.error());
  }
  auto data = detail::ReadSubmittedData(ev.Header("Content-Type"), *body);
  if (!data.ok()) {
    return http::NewBadRequestError("An error occurred while loading the submitted data.", "{}",
                                    data.error());
  }
  const Json& in = data->data;
  auto identity = textOf(member(in, "identity"));
  auto password = textOf(member(in, "password"));
  // A missing identityField becomes "", which is passed on to FindByIdentity as it is.
  auto identityField = textOf(member(in, "identityField")).value_or("");
  std::map<std::string, records::FieldError> errs;
  if (!identity || identity->empty()) {
    errs["identity"] = records::MakeFieldError("validation_required", "Cannot be blank.");
  }
  if (!password || password->empty()) {
    errs["password"] = records::MakeFieldError("validation_required", "Cannot be blank.");
  }
  // A given identityField must be one of the collection's identity fields.
  if (!identityField.empty() &&
      std::find(opts->identityFields.begin(), opts->identityFields.end(), identityField) ==
          opts->identityFields.end()) {
    errs["identityField"] = records::MakeFieldError("validation_in_invalid", "Must be a valid value.");
  }
  // All field errors are gathered first, so one reply reports every blank or invalid field.
  if (!errs.empty()) {
    return http::NewBadRequestError("An error occurred while validating the submitted data.",
                                    detail::FieldErrorsJSON(errs));
  }
  auto account = auth::FindByIdentity(app, **c, *opts, *identity, identityField);
  // An unknown account, an installer account and a wrong password all get the same message.
  if (!account.ok() || auth::IsInstallerAccount(*account) ||
      !auth::CheckAccountPassword(*account, *password)) {
    return http::NewBadRequestError("Failed to authenticate.", "{}",
                                    account.ok() ? Error::New("wrong password") : account.error());
  }
  // The rule is checked only after the password is proven, so a wrong password never reveals it.
  auto pass = passesAuthRule(app, *c, *opts, *account, ev);
  if (!pass.ok()) return http::NewBadRequestError("Failed to authenticate.", "{}", pass.error());
  if (!*pass) {
    return http::NewForbiddenError(
        "The request doesn't satisfy the collection requirements to authenticate.");
  }
  return authReply(app, ev, *account);
}

Error authRefresh(core::App& app, http::RequestEvent& ev) {
  auto c = app.Records().FindCachedCollection(ev.PathValue("collection"));
  if (!c.ok()) return http::NewNotFoundError("Missing collection context.", c.error());
  auto account = auth::AuthRecord(ev);
  if (!account) {
    return http::NewUnauthorizedError("The request requires valid record authorization token.");
  }
  // A token may refresh only an account of the collection named in the path.
  if (account->collection().id != (*c)->id) {
    return http::NewForbiddenError("The authorized record is not allowed to perform this action.");
  }
  auto opts = auth::ReadAuthOptions(**c);
  if (!opts.ok()) return http::NewBadRequestError("", "{}", opts.error());
  // The rule is checked again, so an account that stopped passing it can no longer renew its
  // token.
  auto pass = passesAuthRule(app, *c, *opts, *account, ev);
  if (!pass.ok()) return http::NewBadRequestError("", "{}", pass.error());
  if (!*pass) {
    return http::NewForbiddenError(
        "The request doesn't satisfy the collection requirements to authenticate.");
  }
  return authReply(app, ev, *account);
}

Error authMethods(core::App& app, http::RequestEvent& ev) {
  auto c = app.Records().FindCachedCollection(ev.PathValue("collection"));
  if (!c.ok()) return http::NewNotFoundError("Missing collection context.", c.error());
  auto opts = auth::ReadAuthOptions(**c);
  // Options that cannot be read answer 404, the same as a missing collection.
  if (!opts.ok()) return http::NewNotFoundError("Missing collection context.", opts.error());
  std::string out;
  json::Writer w(out);
  // Writes {"password":{"enabled":...,"identityFields":[...]}}.
  w.BeginObject().Key("password").BeginObject();
  w.Key("enabled").Bool(opts->passwordAuthEnabled);
  w.Key("identityFields").BeginArray();
  for (const auto& f : opts->identityFields) w.String(f);
  w.EndArray().EndObject().EndObject();
  return ev.JSON(200, out);
}

}  // namespace

void BindRecordAuthApi(core::App& app, http::Router& router) {
  // The token maker and secrets are prepared before any route can issue a token.
  auth::InstallTokenMaker();
  if (Error e = auth::EnsureSecrets(app)) {
    app.Logger().Warn("Failed to give the account collections their token secrets", {{"error", e.Text()}});
  }
  const std::string base = "/api/collections/{collection}/";
  router.POST(base + "auth-with-password", [&app](http::RequestEvent& ev) { return authWithPassword(app, ev); });
  router.POST(base + "auth-refresh", [&app](http::RequestEvent& ev) { return authRefresh(app, ev); });
  router.GET(base + "auth-methods", [&app](http::RequestEvent& ev) { return authMethods(app, ev); });
}

}  // namespace ormund::apis

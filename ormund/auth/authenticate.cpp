/*
 * Turns the token of a request into its account. The resolver built here loads the account record
 * for an auth token, refuses the installer account, and fills ev.auth plus a request value holding
 * the record. AuthRecord reads that record back, and SetAuthRecord writes the same two places by
 * hand.
 */
#include "ormund/auth/authenticate.h"

#include "ormund/auth/token.h"
#include "ormund/core/app.h"
#include "ormund/http/request_event.h"
#include "ormund/records/record.h"

namespace ormund::auth {

namespace {
// A file-local key for the request value; both writers here store a std::shared_ptr<const
// records::Record> under it, the type AuthRecord casts to.
constexpr const char* kAuthRecordKey = "__authRecord";
}

http::TokenResolver NewTokenResolver(core::App& app) {
  return [&app](http::RequestEvent& ev, std::string_view token) -> Result<http::AuthInfo> {
    auto rec = FindRecordByToken(app, token, kTokenTypeAuth);
    if (!rec.ok()) return rec.error();
    // The installer token opens only the creation of the first superuser (the records API checks
    // it there); it authenticates nothing else.
    if (IsInstallerAccount(*rec)) return Error::New("the installer token authenticates no request");
    http::AuthInfo info;
    info.collectionName = rec->collection().name;
    info.id = rec->Id();
    ev.Set(kAuthRecordKey, std::make_shared<const records::Record>(std::move(*rec)));
    return info;
  };
}

std::shared_ptr<const records::Record> AuthRecord(const http::RequestEvent& ev) {
  // An empty ev.auth counts as anonymous even when a record is still stored. SetAuthRecord(ev,
  // nullptr) clears ev.auth but leaves the stored value.
  if (ev.auth.empty()) return nullptr;
  const std::any* v = ev.Get(kAuthRecordKey);
  if (!v) return nullptr;
  auto* p = std::any_cast<std::shared_ptr<const records::Record>>(v);
  return p ? *p : nullptr;
}

void SetAuthRecord(http::RequestEvent& ev, std::shared_ptr<const records::Record> account) {
  // A null account resets ev.auth to its default, which AuthRecord then reports as anonymous.
  if (!account) {
    ev.auth = http::AuthInfo{};
    return;
  }
  ev.auth.collectionName = account->collection().name;
  ev.auth.id = account->Id();
  ev.Set(kAuthRecordKey, std::move(account));
}

}  // namespace ormund::auth

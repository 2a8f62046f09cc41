/*
 * Issues and checks account tokens. NewToken settles a lifetime (explicit, else the collection's
 * option, else the settings, at least 1 second) and hands off to SignToken, which builds the id,
 * collectionId, type and exp claims and signs them with the key SigningKey joins from the
 * collection secret, the account's token key and its password hash. FindRecordByToken reads the
 * claims unverified only to find the account, rebuilds that account's key and then verifies the
 * token with it. InstallTokenMaker points the host's token seam at SignToken.
 */
#include "ormund/auth/token.h"

#include <nlohmann/json.hpp>

#include "ormund/auth/jwt.h"
#include "ormund/auth/options.h"
#include "ormund/core/app.h"
#include "ormund/core/auth.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"

namespace ormund::auth {

namespace {

// One error text for every failed lookup: what went wrong stays inside (Unwrap), never a secret.
Error invalid(const Error& why) { return Errorf("invalid or expired token: %w", why); }

// File tokens take fileSeconds for any collection; auth tokens take superuserAuthSeconds only for
// the superusers collection, authSeconds otherwise.
int64_t settingsDuration(core::App& app, const records::Record& account, std::string_view type) {
  auto s = app.Settings().Get();
  if (type == kTokenTypeFile) return s->tokens.fileSeconds;
  if (account.collection().name == kSuperusers) return s->tokens.superuserAuthSeconds;
  return s->tokens.authSeconds;
}

}  // namespace

// The options are read afresh on each call. Key order is secret, token key, password hash;
// FindRecordByToken rebuilds it the same way, so any change to one part makes older signatures
// fail.
Result<std::string> SigningKey(const records::Record& account, std::string_view type) {
  auto opts = ReadAuthOptions(account.collection());
  if (!opts.ok()) return opts.error();
  // Any type other than file picks the auth secret; SignToken rejects unknown types before it gets
  // here.
  const TokenConfig& cfg = type == kTokenTypeFile ? opts->fileToken : opts->authToken;
  if (cfg.secret.empty()) {
    return Errorf("collection %q has no %s token secret", account.collection().name, type);
  }
  std::string key = cfg.secret;
  key += account.GetString(kTokenKeyField);
  // The password hash joins the key: a password changed by any code path revokes old tokens,
  // whether or not that code also renewed the token key.
  key += account.GetString(kPasswordField);
  return key;
}

Result<std::string> NewToken(core::App& app, const records::Record& account, std::string_view type,
                             std::chrono::seconds duration) {
  int64_t seconds = duration.count();
  // A non-positive duration starts the fallback chain: with a duration of 0, a collection
  // authToken duration of 0 and settings authSeconds of 86400, the token lives 86400 seconds.
  if (seconds <= 0) {
    auto opts = ReadAuthOptions(account.collection());
    if (!opts.ok()) return opts.error();
    seconds = type == kTokenTypeFile ? opts->fileToken.duration : opts->authToken.duration;
    if (seconds <= 0) seconds = settingsDuration(app, account, type);
  }
  // Settings of 0 or less would still leave a non-positive value, which SignToken refuses;
  // clamping to 1 keeps NewToken from failing on that.
  if (seconds <= 0) seconds = 1;
  return SignToken(account, type, std::chrono::seconds(seconds));
}

void InstallTokenMaker() {
  // The seam always makes auth tokens; validFor is passed through unchanged, so a non-positive
  // value fails in SignToken.
  core::SetTokenMaker([](const records::Record& account, std::chrono::seconds validFor) {
    return SignToken(account, kTokenTypeAuth, validFor);
  });
}

Result<std::string> SignToken(const records::Record& account, std::string_view type,
                              std::chrono::seconds duration) {
  if (type != kTokenTypeAuth && type != kTokenTypeFile) return Errorf("unknown token type %q", type);
  // An unsaved account has no id to place in the claims.
  if (account.IsNew() || account.Id().empty()) return Error::New("the account is not saved");
  if (duration.count() <= 0) return Error::New("a token needs a positive duration");
  auto key = SigningKey(account, type);
  if (!key.ok()) return key.error();
  int64_t seconds = duration.count();
  // exp is whole seconds since the epoch: milliseconds divided by 1000, plus the lifetime.
  nlohmann::json claims = {
      {"id", account.Id()},
      {"collectionId", account.collection().id},
      {"type", std::string(type)},
      {"exp", Time::Now().UnixMillis() / 1000 + seconds},
  };
  // Only auth tokens carry refreshable; file tokens get no such claim.
  if (type == kTokenTypeAuth) claims["refreshable"] = true;
  return jwt::Sign(claims, *key);
}

bool IsInstallerAccount(const records::Record& account) {
  return account.collection().name == kSuperusers &&
         account.GetString(kEmailField) == core::kInstallerEmail;
}

Result<records::Record> FindRecordByToken(core::App& app, std::string_view token,
                                          std::string_view type) {
  // Nothing taken from these claims is trusted until Verify passes.
  auto claims = jwt::ParseUnverified(token);
  if (!claims.ok()) return invalid(claims.error());
  // A missing or non-string claim reads as "", so a numeric id counts as missing.
  auto str = [&](const char* k) -> std::string {
    auto it = claims->find(k);
    return it != claims->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string id = str("id"), collectionId = str("collectionId"), claimedType = str("type");
  if (id.empty() || collectionId.empty()) return invalid(Error::New("missing claims"));
  // A file token offered where an auth token is expected, or the reverse, fails here.
  if (claimedType != type) return invalid(Error::New("wrong token type"));
  auto& store = app.Records();
  auto coll = store.FindCachedCollection(collectionId);
  if (!coll.ok()) return invalid(coll.error());
  // The claim must be the collection's id, not a name that happens to resolve.
  if ((*coll)->id != collectionId || !(*coll)->IsAuth()) {
    return invalid(Error::New("not an auth collection"));
  }
  auto rec = store.FindRecordById((*coll)->id, id);
  if (!rec.ok()) return invalid(rec.error());
  // The key comes from the stored record, so a renewed token key or a changed password makes
  // Verify fail for older tokens.
  auto key = SigningKey(*rec, type);
  if (!key.ok()) return invalid(key.error());
  if (Error e = jwt::Verify(token, *key)) return invalid(e);
  return std::move(*rec);
}

}  // namespace ormund::auth

// Account tokens: signed HS256 tokens (jwt.h) whose claims name the account ("id"), its collection
// ("collectionId") and the token's use ("type": "auth" or "file"), with an expiry ("exp"). Each is
// signed with a key made of the collection's secret for that use (options.h) and the account's own
// token key and password hash, so a new token key or a password change revokes every token issued
// before it. Tokens, keys and secrets never reach a log line or an error text.
// Callers: the authentication step, the auth and files APIs, the installer prompt of `serve`.
// Thread-safe: every function reads the record store and the settings, both thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund::core {
class App;
}
namespace ormund::records {
class Record;
}

namespace ormund::auth {

inline constexpr std::string_view kTokenTypeAuth = "auth";
inline constexpr std::string_view kTokenTypeFile = "file";

// Lifetime of the installer token.
inline constexpr std::chrono::seconds kInstallerTokenDuration{1800};

// A token of the given type for the account. duration 0 takes the collection's duration for that
// type, else the settings' (superusers: tokens.superuserAuthSeconds, other accounts:
// tokens.authSeconds; file tokens: tokens.fileSeconds). Fails when the collection is not an auth
// collection or has no secret.
Result<std::string> NewToken(core::App& app, const records::Record& account, std::string_view type,
                             std::chrono::seconds duration = std::chrono::seconds(0));
// A token of the given type valid for duration (above 0), signed as above; what the host's token
// seam (core::SetTokenMaker) is given by InstallTokenMaker.
Result<std::string> SignToken(const records::Record& account, std::string_view type,
                              std::chrono::seconds duration);
// Makes core::NewAuthToken (used by the installer and the superuser command) issue the tokens that
// the authentication step accepts. Called when the router is built.
void InstallTokenMaker();

inline Result<std::string> NewAuthToken(core::App& app, const records::Record& account) {
  return NewToken(app, account, kTokenTypeAuth);
}
inline Result<std::string> NewFileToken(core::App& app, const records::Record& account) {
  return NewToken(app, account, kTokenTypeFile);
}
// The installer link's token: an auth token of the placeholder superuser valid 30 minutes.
inline Result<std::string> NewInstallerToken(core::App& app, const records::Record& installer) {
  return NewToken(app, installer, kTokenTypeAuth, kInstallerTokenDuration);
}
// True for the placeholder superuser of the first start (core::kInstallerEmail).
bool IsInstallerAccount(const records::Record& account);

// The account a token of the given type names, once its signature and expiry check out. Every
// failure is one error of the form "invalid or expired token" (the reason stays inside, reachable
// for debugging through Unwrap but free of secrets).
Result<records::Record> FindRecordByToken(core::App& app, std::string_view token,
                                          std::string_view type);

// The signing key of a token type for an account (exposed for tests).
Result<std::string> SigningKey(const records::Record& account, std::string_view type);

}  // namespace ormund::auth

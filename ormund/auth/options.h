// The options of an auth collection (type "auth"), kept in the collection's "options" object:
//
//   {
//     "authRule": "",                       // null: nobody may log in; "": every account; else a
//                                           // filter the account must match
//     "manageRule": null,                   // accounts that may manage others (unused for now)
//     "passwordAuth": {"enabled": true, "identityFields": ["email"]},
//     "authToken": {"secret": "<50 random chars>", "duration": 86400},
//     "fileToken": {"secret": "<50 random chars>", "duration": 180}
//   }
//
// A missing member takes the default shown (secrets have none: a collection without a secret cannot
// issue or accept tokens until EnsureSecrets gives it one). A duration of 0 or less defers to the
// token durations of the settings. Secrets are never logged and never shown in replies.
// The account records of an auth collection carry the fields "email" (email), "password"
// (password, hidden), "tokenKey" (text, hidden; a fresh random value revokes the account's tokens)
// and optionally "verified" and "emailVisibility" (bool).
// Callers: the host's system migrations (NewAuthOptions), the records and auth APIs, the token
// code. Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ormund/core/auth.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}
namespace ormund::records {
class Collection;
class Record;
}  // namespace ormund::records

namespace ormund::auth {

using core::kSuperusers;
inline constexpr std::string_view kEmailField = "email";
inline constexpr std::string_view kPasswordField = "password";
inline constexpr std::string_view kTokenKeyField = "tokenKey";
inline constexpr std::string_view kVerifiedField = "verified";
inline constexpr std::string_view kEmailVisibilityField = "emailVisibility";
inline constexpr size_t kSecretLength = 50;

struct TokenConfig {
  std::string secret;
  int64_t duration = 0;  // seconds; 0 or less: the settings' duration
};

struct AuthOptions {
  std::optional<std::string> authRule = std::string();
  std::optional<std::string> manageRule;
  bool passwordAuthEnabled = true;
  std::vector<std::string> identityFields{"email"};
  TokenConfig authToken;
  TokenConfig fileToken;
};

// The options of an auth collection; an error for malformed members or a collection of another
// type.
Result<AuthOptions> ReadAuthOptions(const records::Collection& c);

// The options object of a new auth collection, with fresh random secrets; durations 0 (settings).
nlohmann::json NewAuthOptions();

// Gives every auth collection that lacks a token secret a fresh one and saves it. Run once when the
// server starts (cheap when nothing is missing).
Error EnsureSecrets(core::App& app);

// The options object as shown to superusers in collection replies: secrets replaced by "".
// Returns the options text unchanged for other collections.
std::string RedactedOptions(const records::Collection& c);

// Gives the account a fresh token key (revoking its tokens). Nothing for a collection without the
// field.
void RefreshTokenKey(records::Record& account);
// Gives the account a token key when it has none.
void EnsureTokenKey(records::Record& account);

}  // namespace ormund::auth

// The host's runtime settings as stored and as the settings routes show them:
//   {"logs":{"logAuthId":false,"logIP":true,"maxDays":5,"minLevel":0},
//    "rateLimits":{"enabled":false,"rules":[{"duration":10,"label":"/api/","maxRequests":100}]},
//    "tokens":{"authDuration":604800,"fileDuration":180,"superuserAuthDuration":86400},
//    "trustedProxy":{"headers":["X-Forwarded-For"],"useLeftmostIP":false},
//    "batch":{"enabled":false,"maxBodySize":0,"maxRequests":50,"timeout":3},
//    "backups":{"cron":"","cronMaxKeep":3},
//    "fetch":{"blockPrivateAddresses":false,"timeout":0}}
// fetch.timeout is the overall limit of one server-side fetch in seconds (0: none);
// fetch.blockPrivateAddresses refuses fetches to loopback, private, link-local, unique-local and
// multicast addresses.
// They live in the table `_params` of data.db (row "settings"); LoadSettings puts the stored ones
// into the App's SettingsHolder.
// Token durations: a token lives as long as its collection's own duration says (0 there defers to
// these settings). A change of a duration here is written to every account collection it concerns
// (superuserAuthDuration: `_superusers`; authDuration: the other account collections; fileDuration:
// all of them), so the latest change, through either route, is the one in force.
//   GET   /api/settings   the settings (superusers)
//   PATCH /api/settings   changes the members given; checked, stored, then in force at once
// Callers: NewRouter (BindSettingsApi also loads the stored settings); the start-up may call
// LoadSettings after the system migrations. Threads: saves are serialised by data.db's writer;
// readers of the settings take a snapshot from the SettingsHolder.
#pragma once

#include <functional>

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ormund/settings/settings.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

nlohmann::json SettingsToJSON(const settings::Settings& s);

// Members (JSON pointers) that hold credentials: the settings routes show a non-empty one as
// kSecretMask, and a change that sends the mask back keeps the stored value. None of today's
// settings is a credential; object storage settings will be.
inline const std::vector<std::string> kSecretSettings{};
inline constexpr const char* kSecretMask = "******";
void MaskSecretSettings(nlohmann::json& settings, const std::vector<std::string>& pointers = kSecretSettings);
void KeepMaskedSecrets(nlohmann::json& patch, const nlohmann::json& current,
                       const std::vector<std::string>& pointers = kSecretSettings);
// Applies the members of patch over base; field errors (a JSON object text) when a value is out
// of range or of the wrong type.
Result<settings::Settings> MergeSettings(const settings::Settings& base, const nlohmann::json& patch);

// Reads the stored settings into app.Settings() (defaults when none are stored). With a key
// (app.config().encryptionEnv names a variable holding 32 characters) the stored value is sealed
// with AES-256-GCM; settings stored in the clear are read and written back sealed. An unset,
// empty or short key, sealed settings without a key, or a key that does not open them fail with
// a clear error and change nothing stored.
Error LoadSettings(core::App& app);
// Stores the settings (sealed when there is a key); within the caller's transaction when the
// thread already writes.
Error SaveSettings(core::App& app, const settings::Settings& s);

// Loads the stored settings (an error stops the router being built) and binds the routes.
// onSaved (may be empty) runs after each change made through the route is in force.
Error BindSettingsApi(core::App& app, http::Router& router, std::function<void()> onSaved = {});

}  // namespace ormund::apis

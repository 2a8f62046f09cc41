// The host's runtime settings as stored and as the settings routes show them:
//   {"logs":{"logAuthId":false,"logIP":true,"maxDays":5,"minLevel":0},
//    "rateLimits":{"enabled":false,"rules":[{"duration":10,"label":"/api/","maxRequests":100}]},
//    "tokens":{"authDuration":604800,"fileDuration":180,"superuserAuthDuration":86400},
//    "trustedProxy":{"headers":["X-Forwarded-For"],"useLeftmostIP":false},
//    "fetch":{"blockPrivateAddresses":false,"timeout":0}}
// fetch.timeout is the overall limit of one server-side fetch in seconds (0: none);
// fetch.blockPrivateAddresses refuses fetches to loopback, private, link-local, unique-local and
// multicast addresses.
// They live in the table `_params` of data.db (row "settings"); LoadSettings puts the stored ones
// into the App's SettingsHolder. Token durations here apply to account collections whose own
// token duration option is 0.
//   GET   /api/settings   the settings (superusers)
//   PATCH /api/settings   changes the members given; checked, stored, then in force at once
// Callers: NewRouter (BindSettingsApi also loads the stored settings); the start-up may call
// LoadSettings after the system migrations. Threads: saves are serialised by data.db's writer;
// readers of the settings take a snapshot from the SettingsHolder.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ormund/core/settings.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

nlohmann::json SettingsToJSON(const core::Settings& s);
// Applies the members of patch over base; field errors (a JSON object text) when a value is out
// of range or of the wrong type.
Result<core::Settings> MergeSettings(const core::Settings& base, const nlohmann::json& patch);

// Reads the stored settings into app.Settings() (defaults when none are stored).
Error LoadSettings(core::App& app);
Error SaveSettings(core::App& app, const core::Settings& s);

void BindSettingsApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

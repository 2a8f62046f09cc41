#include "ormund/apis/settings.h"

#include <nlohmann/json.hpp>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/router.h"
#include "ormund/log/logger.h"
#include "ormund/records/field.h"
#include "ormund/util/json.h"
#include "ormund/util/time.h"

namespace ormund::apis {

namespace {

using Json = nlohmann::json;

constexpr const char* kCreateParams =
    "CREATE TABLE IF NOT EXISTS _params (id TEXT PRIMARY KEY NOT NULL, value JSON DEFAULT NULL, "
    "created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)";

// The payload of a failed merge: nested field errors.
struct SettingsErrors {
  Json data;
};

class Merger {
 public:
  explicit Merger(const Json& patch) : patch_(patch) {}

  void integer(const char* group, const char* key, int& out, int64_t min, int64_t max) {
    const Json* v = find(group, key);
    if (!v) return;
    if (!v->is_number() || v->get<double>() != static_cast<double>(static_cast<int64_t>(v->get<double>()))) {
      fail(group, key, "validation_invalid_value", "Must be a whole number.");
      return;
    }
    int64_t n = static_cast<int64_t>(v->get<double>());
    if (n < min || n > max) {
      fail(group, key, "validation_out_of_range",
           "Must be between " + std::to_string(min) + " and " + std::to_string(max) + ".");
      return;
    }
    out = static_cast<int>(n);
  }
  void boolean(const char* group, const char* key, bool& out) {
    const Json* v = find(group, key);
    if (!v) return;
    if (!v->is_boolean()) {
      fail(group, key, "validation_invalid_value", "Must be a boolean.");
      return;
    }
    out = v->get<bool>();
  }
  void strings(const char* group, const char* key, std::vector<std::string>& out) {
    const Json* v = find(group, key);
    if (!v) return;
    std::vector<std::string> list;
    if (!v->is_null()) {
      if (!v->is_array()) {
        fail(group, key, "validation_invalid_value", "Must be a list of texts.");
        return;
      }
      for (const auto& s : *v) {
        if (!s.is_string() || s.get<std::string>().empty()) {
          fail(group, key, "validation_invalid_value", "Must be a list of texts.");
          return;
        }
        list.push_back(s.get<std::string>());
      }
    }
    out = std::move(list);
  }
  void rules(std::vector<core::RateLimitRule>& out) {
    const Json* v = find("rateLimits", "rules");
    if (!v) return;
    if (!v->is_array()) {
      fail("rateLimits", "rules", "validation_invalid_value", "Must be a list of rules.");
      return;
    }
    std::vector<core::RateLimitRule> list;
    for (size_t i = 0; i < v->size(); i++) {
      const Json& r = (*v)[i];
      core::RateLimitRule rule;
      Json errs = Json::object();
      auto num = [&](const char* k, int& o) {
        auto it = r.find(k);
        if (it == r.end() || !it->is_number() || it->get<double>() < 1 || it->get<double>() > 1e9) {
          errs[k] = fieldError("validation_min_greater_equal_than_required", "Must be no less than 1.");
          return;
        }
        o = static_cast<int>(it->get<double>());
      };
      if (!r.is_object()) {
        errs["label"] = fieldError("validation_required", "Cannot be blank.");
      } else {
        auto label = r.find("label");
        if (label == r.end() || !label->is_string() || label->get<std::string>().empty()) {
          errs["label"] = fieldError("validation_required", "Cannot be blank.");
        } else {
          rule.label = label->get<std::string>();
        }
        num("maxRequests", rule.maxRequests);
        num("duration", rule.durationSeconds);
      }
      if (!errs.empty()) {
        errors_["rateLimits"]["rules"][std::to_string(i)] = errs;
        continue;
      }
      list.push_back(std::move(rule));
    }
    out = std::move(list);
  }

  bool ok() const { return errors_.empty(); }
  const Json& errors() const { return errors_; }

 private:
  const Json* find(const char* group, const char* key) {
    auto g = patch_.find(group);
    if (g == patch_.end() || g->is_null()) return nullptr;
    if (!g->is_object()) {
      errors_[group] = fieldError("validation_invalid_value", "Must be an object.");
      return nullptr;
    }
    auto v = g->find(key);
    return v == g->end() ? nullptr : &*v;
  }
  static Json fieldError(const std::string& code, const std::string& message) {
    return {{"code", code}, {"message", message}};
  }
  void fail(const char* group, const char* key, const std::string& code, const std::string& message) {
    errors_[group][key] = fieldError(code, message);
  }

  const Json& patch_;
  Json errors_ = Json::object();
};

}  // namespace

Json SettingsToJSON(const core::Settings& s) {
  Json rules = Json::array();
  for (const auto& r : s.rateLimits.rules) {
    rules.push_back({{"label", r.label}, {"maxRequests", r.maxRequests}, {"duration", r.durationSeconds}});
  }
  return {
      {"logs",
       {{"maxDays", s.logs.maxDays}, {"minLevel", s.logs.minLevel}, {"logIP", s.logs.logIP},
        {"logAuthId", s.logs.logAuthId}}},
      {"trustedProxy", {{"headers", s.trustedProxy.headers}, {"useLeftmostIP", s.trustedProxy.useLeftmostIP}}},
      {"rateLimits", {{"enabled", s.rateLimits.enabled}, {"rules", rules}}},
      {"tokens",
       {{"superuserAuthDuration", s.tokens.superuserAuthSeconds}, {"authDuration", s.tokens.authSeconds},
        {"fileDuration", s.tokens.fileSeconds}}},
      {"fetch", {{"blockPrivateAddresses", s.fetch.blockPrivateAddresses}, {"timeout", s.fetch.timeoutSeconds}}},
  };
}

Result<core::Settings> MergeSettings(const core::Settings& base, const Json& patch) {
  if (!patch.is_object()) return Error::New("settings must be a JSON object");
  core::Settings s = base;
  Merger m(patch);
  constexpr int64_t kYear = 365LL * 86400;
  m.integer("logs", "maxDays", s.logs.maxDays, 0, 36500);
  m.integer("logs", "minLevel", s.logs.minLevel, -100, 100);
  m.boolean("logs", "logIP", s.logs.logIP);
  m.boolean("logs", "logAuthId", s.logs.logAuthId);
  m.strings("trustedProxy", "headers", s.trustedProxy.headers);
  m.boolean("trustedProxy", "useLeftmostIP", s.trustedProxy.useLeftmostIP);
  m.boolean("rateLimits", "enabled", s.rateLimits.enabled);
  m.rules(s.rateLimits.rules);
  m.integer("tokens", "superuserAuthDuration", s.tokens.superuserAuthSeconds, 1, kYear);
  m.integer("tokens", "authDuration", s.tokens.authSeconds, 1, kYear);
  m.integer("tokens", "fileDuration", s.tokens.fileSeconds, 1, kYear);
  m.boolean("fetch", "blockPrivateAddresses", s.fetch.blockPrivateAddresses);
  m.integer("fetch", "timeout", s.fetch.timeoutSeconds, 0, 86400);
  if (!m.ok()) {
    return Error::WithPayload("invalid settings", SettingsErrors{m.errors()});
  }
  return s;
}

Error LoadSettings(core::App& app) {
  std::string stored;
  Error err = app.DataDB().Write([&](db::Tx& tx) -> Error {
    if (Error e = tx.conn().ExecScript(kCreateParams)) return e;
    auto st = tx.Prepare("SELECT value FROM _params WHERE id = 'settings'");
    if (!st.ok()) return st.error();
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (*row) stored = std::string(st->ColumnText(0));
    return Error();
  });
  if (err) return Errorf("loading the settings: %w", err);
  if (stored.empty()) return Error();
  Json patch = Json::parse(stored, nullptr, false);
  auto merged = MergeSettings(core::Settings{}, patch);
  if (!merged.ok()) return Errorf("loading the settings: %w", merged.error());
  app.Settings().Set(std::move(*merged));
  return Error();
}

Error SaveSettings(core::App& app, const core::Settings& s) {
  const std::string value = json::Write(SettingsToJSON(s));
  const std::string now = Time::Now().StoredForm();
  return app.DataDB().Write([&](db::Tx& tx) -> Error {
    if (Error e = tx.conn().ExecScript(kCreateParams)) return e;
    return tx.Exec(
        "INSERT INTO _params (id, value, created, updated) VALUES ('settings', ?1, ?2, ?2) "
        "ON CONFLICT (id) DO UPDATE SET value = excluded.value, updated = excluded.updated",
        {value, now});
  });
}

void BindSettingsApi(core::App& app, http::Router& router) {
  if (Error e = LoadSettings(app)) {
    app.Logger().Warn("Failed to load the stored settings", {{"error", e.Text()}});
  }
  router.GET("/api/settings", [&app](http::RequestEvent& ev) -> Error {
    if (Error e = detail::RequireSuperuser(ev)) return e;
    return ev.JSON(200, json::Write(SettingsToJSON(*app.Settings().Get())));
  });
  router.PATCH("/api/settings", [&app](http::RequestEvent& ev) -> Error {
    if (Error e = detail::RequireSuperuser(ev)) return e;
    auto body = ev.ReadBody();
    if (!body.ok()) {
      if (As<http::ApiError>(body.error())) return body.error();
      return http::NewBadRequestError("An error occurred while loading the submitted data.", "{}", body.error());
    }
    Json patch = Json::parse(*body, nullptr, false);
    if (!patch.is_object()) {
      return http::NewBadRequestError("An error occurred while loading the submitted data.", "{}",
                                      Error::New("not a JSON object"));
    }
    auto merged = MergeSettings(*app.Settings().Get(), patch);
    if (!merged.ok()) {
      const SettingsErrors* se = As<SettingsErrors>(merged.error());
      return http::NewBadRequestError("An error occurred while validating the submitted data.",
                                      se ? json::Write(se->data) : "{}", merged.error());
    }
    if (Error e = SaveSettings(app, *merged)) {
      return http::NewBadRequestError("Failed to save the settings.", "{}", e);
    }
    app.Settings().Set(*merged);
    return ev.JSON(200, json::Write(SettingsToJSON(*merged)));
  });
}

}  // namespace ormund::apis

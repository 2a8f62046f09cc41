/*
 * Converts settings to and from JSON and stores them as the one row with id 'settings' in _params,
 * sealed with AES-GCM when --encryptionEnv names a key. MergeSettings checks a patch field by
 * field through Merger and gathers nested errors instead of stopping at the first. LoadSettings
 * merges the stored JSON over defaults the same way. The PATCH route restores masked secrets,
 * merges over the current settings, saves them with any changed token durations, then sets the
 * in-memory settings and calls onSaved.
 */
#include "ormund/apis/settings.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/core/app.h"
#include "ormund/core/auth.h"
#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/router.h"
#include "ormund/log/logger.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/records/field.h"
#include "ormund/records/store.h"
#include "ormund/util/aes_gcm.h"
#include "ormund/util/cron.h"
#include "ormund/util/json.h"
#include "ormund/util/time.h"

namespace ormund::apis {

namespace {

using Json = nlohmann::json;

std::string createParams(const query::Dialect& d) {
  const std::string text(d.Type(query::ColumnType::Text));
  return "CREATE TABLE IF NOT EXISTS _params (id " + text + " PRIMARY KEY NOT NULL, value " +
         std::string(d.Type(query::ColumnType::Json)) + " DEFAULT NULL, created " + text +
         " DEFAULT '' NOT NULL, updated " + text + " DEFAULT '' NOT NULL)";
}

// The payload of a failed merge: nested field errors.
struct SettingsErrors {
  Json data;
};

// Reads group.key values from the patch and writes each valid value into its output. A missing key
// leaves the output as it was. An invalid one also leaves it, and records an error under
// errors_[group][key].
class Merger {
 public:
  explicit Merger(const Json& patch) : patch_(patch) {}

  void integer(const char* group, const char* key, int& out, int64_t min, int64_t max) {
    const Json* v = find(group, key);
    if (!v) return;
    // A number is whole when a round trip through int64 changes nothing: 3.0 passes and 3.5 fails.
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
    // Every caller's maximum is at most 2000000000, which fits an int, so this narrowing keeps the
    // value.
    out = static_cast<int>(n);
  }
  void integer64(const char* group, const char* key, int64_t& out, int64_t min, int64_t max) {
    int v = 0;
    const Json* j = find(group, key);
    if (!j) return;
    // Values above 2e9 are refused here, before integer, whose int output could not hold them. The
    // rest go through integer's whole-number and range checks.
    if (j->is_number() && j->get<double>() > 2e9) {
      fail(group, key, "validation_out_of_range",
           "Must be between " + std::to_string(min) + " and " + std::to_string(max) + ".");
      return;
    }
    integer(group, key, v, min, max);
    out = v;
  }
  // A cron expression or "" (no schedule).
  void cron(const char* group, const char* key, std::string& out) {
    const Json* v = find(group, key);
    if (!v) return;
    if (!v->is_string()) {
      fail(group, key, "validation_invalid_value", "Must be a text.");
      return;
    }
    std::string text = v->get<std::string>();
    if (!text.empty()) {
      auto c = Cron::Parse(text);
      if (!c.ok()) {
        // The parse error's text becomes the field's message.
        fail(group, key, "validation_invalid_cron", c.error().Text());
        return;
      }
    }
    out = text;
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
    // null clears the list. A non-string or empty entry rejects the whole list and keeps the old
    // one.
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
  // Replaces the whole list. Each entry needs a non-empty label, plus maxRequests and duration
  // from 1 to 1e9. A bad entry records its errors under rateLimits.rules.<index> and is left out,
  // and since any error fails the merge, a partial list is never applied.
  void rules(std::vector<settings::RateLimitRule>& out) {
    const Json* v = find("rateLimits", "rules");
    if (!v) return;
    if (!v->is_array()) {
      fail("rateLimits", "rules", "validation_invalid_value", "Must be a list of rules.");
      return;
    }
    std::vector<settings::RateLimitRule> list;
    for (size_t i = 0; i < v->size(); i++) {
      const Json& r = (*v)[i];
      settings::RateLimitRule rule;
      Json errs = Json::object();
      auto num = [&](const char* k, int& o) {
        auto it = r.find(k);
        if (it == r.end() || !it->is_number() || it->get<double>() < 1 || it->get<double>() > 1e9) {
          errs[k] = fieldError("validation_min_greater_equal_than_required", "Must be no less than 1.");
          return;
        }
        // Fractions pass and are cut down: 2.7 becomes 2.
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
  // A missing or null group means nothing to merge. A group that is not an object records one
  // error for the whole group, and each of its keys is then skipped.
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

// Uses the same group and key names that MergeSettings reads, which is how LoadSettings reads back
// what SaveSettings wrote.
Json SettingsToJSON(const settings::Settings& s) {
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
      {"batch",
       {{"enabled", s.batch.enabled}, {"maxRequests", s.batch.maxRequests}, {"timeout", s.batch.timeoutSeconds},
        {"maxBodySize", s.batch.maxBodySize}}},
      {"backups", {{"cron", s.backups.cron}, {"cronMaxKeep", s.backups.cronMaxKeep}}},
      {"fetch", {{"blockPrivateAddresses", s.fetch.blockPrivateAddresses}, {"timeout", s.fetch.timeoutSeconds}}},
  };
}

// Each pointer that exists and holds a non-empty string is replaced by kSecretMask. Empty and
// non-string values stay, so an unset secret can be told apart.
void MaskSecretSettings(Json& settings, const std::vector<std::string>& pointers) {
  for (const auto& p : pointers) {
    Json::json_pointer ptr(p);
    if (!settings.contains(ptr)) continue;
    Json& v = settings[ptr];
    if (v.is_string() && !v.get<std::string>().empty()) v = kSecretMask;
  }
}

// A patch that sends the mask back at a pointer gets the current value there instead, so sending a
// GET reply back unchanged does not store the mask as the secret.
void KeepMaskedSecrets(Json& patch, const Json& current, const std::vector<std::string>& pointers) {
  for (const auto& p : pointers) {
    Json::json_pointer ptr(p);
    if (patch.contains(ptr) && patch[ptr] == kSecretMask && current.contains(ptr)) patch[ptr] = current[ptr];
  }
}

Result<settings::Settings> MergeSettings(const settings::Settings& base, const Json& patch) {
  if (!patch.is_object()) return Error::New("settings must be a JSON object");
  settings::Settings s = base;
  Merger m(patch);
  // 365 days in seconds, 31536000, the cap for each token duration.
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
  m.boolean("batch", "enabled", s.batch.enabled);
  m.integer("batch", "maxRequests", s.batch.maxRequests, 1, 10000);
  m.integer("batch", "timeout", s.batch.timeoutSeconds, 1, 3600);
  m.integer64("batch", "maxBodySize", s.batch.maxBodySize, 0, 2000000000);
  m.cron("backups", "cron", s.backups.cron);
  m.integer("backups", "cronMaxKeep", s.backups.cronMaxKeep, 1, 1000);
  m.boolean("fetch", "blockPrivateAddresses", s.fetch.blockPrivateAddresses);
  m.integer("fetch", "timeout", s.fetch.timeoutSeconds, 0, 86400);
  if (!m.ok()) {
    return Error::WithPayload("invalid settings", SettingsErrors{m.errors()});
  }
  return s;
}

namespace {

// The settings key named by --encryptionEnv: "" when no variable is named; an error when the
// variable is empty, unset or not 32 characters long.
Result<std::string> settingsKey(const core::App& app) {
  const std::string& name = app.config().encryptionEnv;
  if (name.empty()) return std::string();
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return Errorf("the encryption key variable %q is not set or empty", name);
  std::string key(v);
  if (key.size() != kAesKeySize) {
    return Errorf("the encryption key in %q must be %d characters long, it has %d", name,
                  static_cast<int>(kAesKeySize), static_cast<int>(key.size()));
  }
  return key;
}

// Stored settings are a JSON object in the clear, or sealed text (never starting with "{").
bool isPlain(std::string_view stored) { return !stored.empty() && stored.front() == '{'; }

}  // namespace

Error LoadSettings(core::App& app) {
  auto key = settingsKey(app);
  if (!key.ok()) return Errorf("loading the settings: %w", key.error());
  std::string stored;
  // The table is created first if missing, so the first start finds no row. An empty or missing
  // value returns with the in-memory settings untouched.
  Error err = app.DataDB().Write([&](db::Tx& tx) -> Error {
    if (Error e = tx.conn().ExecScript(createParams(query::DialectOf(tx.conn())))) return e;
    auto st = tx.Prepare("SELECT value FROM _params WHERE id = 'settings'");
    if (!st.ok()) return st.error();
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (*row) stored = std::string(st->ColumnText(0));
    return Error();
  });
  if (err) return Errorf("loading the settings: %w", err);
  if (stored.empty()) return Error();
  std::string text = stored;
  // Sealed text needs the key, while clear JSON is read with or without one.
  if (!isPlain(stored)) {
    if (key->empty()) {
      return Error::New(
          "loading the settings: they are stored encrypted; start with --encryptionEnv naming the "
          "variable that holds their key");
    }
    auto opened = OpenAESGCM(*key, stored);
    if (!opened.ok()) {
      return Errorf("loading the settings: the encryption key in %q does not open them (%w)",
                    app.config().encryptionEnv, opened.error());
    }
    text = std::move(*opened);
  }
  Json patch = Json::parse(text, nullptr, false);
  if (!patch.is_object()) return Error::New("loading the settings: the stored value is not a JSON object");
  // Merged over fresh defaults, not the current settings, so keys missing from the stored row take
  // default values.
  auto merged = MergeSettings(settings::Settings{}, patch);
  if (!merged.ok()) return Errorf("loading the settings: %w", merged.error());
  if (isPlain(stored) && !key->empty()) {
    // Settings stored before a key was given: written back sealed, over the clear text.
    if (Error e = SaveSettings(app, *merged)) return Errorf("encrypting the stored settings: %w", e);
  }
  app.Settings().Set(std::move(*merged));
  return Error();
}

Error SaveSettings(core::App& app, const settings::Settings& s) {
  auto key = settingsKey(app);
  if (!key.ok()) return key.error();
  // Every field is written, not only the changed ones.
  std::string value = json::Write(SettingsToJSON(s));
  if (!key->empty()) {
    auto sealed = SealAESGCM(*key, value);
    if (!sealed.ok()) return sealed.error();
    value = std::move(*sealed);
  }
  // On insert, created and updated both get now. On conflict only value and updated change, so
  // created keeps the time of the first save.
  const std::string now = Time::Now().StoredForm();
  Error err = app.DataDB().Write([&](db::Tx& tx) -> Error {
    const query::Dialect& d = query::DialectOf(tx.conn());
    if (Error e = tx.conn().ExecScript(createParams(d))) return e;
    // The replaced value is zeroed in the file, not left behind in a free block of the page.
    const std::string_view secureOn = d.SecureDelete(true), secureOff = d.SecureDelete(false);
    if (!secureOn.empty()) {
      if (Error e = tx.conn().ExecScript(secureOn)) return e;
    }
    Error e = tx.Exec(
        "INSERT INTO _params (id, value, created, updated) VALUES ('settings', ?1, ?2, ?2) "
        "ON CONFLICT (id) DO UPDATE SET value = excluded.value, updated = excluded.updated",
        {value, now});
    // Secure delete is switched off again even when the insert failed. A failure to switch it off
    // is ignored, and the insert's error is returned.
    if (!secureOff.empty()) (void)tx.conn().ExecScript(secureOff);
    return e;
  });
  return err;
}

namespace {

// Changed token durations of the settings are written to the account collections they concern,
// so that the next token shows them (a collection's own duration is what tokens get).
Error writeTokenDurations(core::App& app, const settings::Settings& before, const settings::Settings& after,
                          db::Tx& tx) {
  const auto& b = before.tokens;
  const auto& a = after.tokens;
  if (b.superuserAuthSeconds == a.superuserAuthSeconds && b.authSeconds == a.authSeconds &&
      b.fileSeconds == a.fileSeconds) {
    return Error();
  }
  // Walks the cached list but reloads each auth collection inside tx before changing and saving
  // its options.
  for (const auto& cached : app.Records().Collections()) {
    if (!cached->IsAuth()) continue;
    auto c = app.Records().FindCollection(cached->id, &tx);
    if (!c.ok()) return c.error();
    Json opts = Json::parse(c->options, nullptr, false);
    if (!opts.is_object()) opts = Json::object();
    // The superusers collection follows superuserAuthDuration and every other auth collection
    // follows authDuration; fileDuration applies to all of them.
    const bool su = c->name == core::kSuperusers;
    const int authBefore = su ? b.superuserAuthSeconds : b.authSeconds;
    const int authAfter = su ? a.superuserAuthSeconds : a.authSeconds;
    bool changed = false;
    if (authBefore != authAfter) {
      opts["authToken"]["duration"] = authAfter;
      changed = true;
    }
    if (b.fileSeconds != a.fileSeconds) {
      opts["fileToken"]["duration"] = a.fileSeconds;
      changed = true;
    }
    if (!changed) continue;
    c->options = json::Write(opts);
    if (Error e = app.Records().SaveCollection(*c, &tx)) return Errorf("collection %s: %w", c->name, e);
  }
  return Error();
}

}  // namespace

Error BindSettingsApi(core::App& app, http::Router& router, std::function<void()> onSaved) {
  // Refusing to serve beats serving defaults that the next change would store over the real ones.
  if (Error e = LoadSettings(app)) return e;
  // Superusers only; the reply is the current settings with secrets masked.
  router.GET("/api/settings", [&app](http::RequestEvent& ev) -> Error {
    if (Error e = detail::RequireSuperuser(ev)) return e;
    Json out = SettingsToJSON(*app.Settings().Get());
    MaskSecretSettings(out);
    return ev.JSON(200, json::Write(out));
  });
  router.PATCH("/api/settings", [&app, onSaved](http::RequestEvent& ev) -> Error {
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
    // before is both what the patch is merged over and what the token durations are compared with.
    const auto before = app.Settings().Get();
    KeepMaskedSecrets(patch, SettingsToJSON(*before));
    auto merged = MergeSettings(*before, patch);
    if (!merged.ok()) {
      // Merge errors carry SettingsErrors, whose nested field errors become the 400's data.
      const SettingsErrors* se = As<SettingsErrors>(merged.error());
      return http::NewBadRequestError("An error occurred while validating the submitted data.",
                                      se ? json::Write(se->data) : "{}", merged.error());
    }
    // An error from saving the settings or from writing the durations fails the request before the
    // in-memory settings change.
    Error err = app.DataDB().Write([&](db::Tx& tx) -> Error {
      if (Error e = SaveSettings(app, *merged)) return e;
      return writeTokenDurations(app, *before, *merged, tx);
    });
    if (err) return http::NewBadRequestError("Failed to save the settings.", "{}", err);
    // Set only after the write succeeded; onSaved, if given, runs after that.
    app.Settings().Set(*merged);
    if (onSaved) onSaved();
    Json out = SettingsToJSON(*merged);
    MaskSecretSettings(out);
    return ev.JSON(200, json::Write(out));
  });
  return Error();
}

}  // namespace ormund::apis

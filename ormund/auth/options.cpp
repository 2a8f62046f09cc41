/*
 * Reads and prepares the options JSON of auth collections. Options text that does not parse to an
 * object is treated as an empty object. ReadAuthOptions keeps AuthOptions defaults for absent
 * members, and NewAuthOptions builds a new collection's options with fresh random secrets.
 * EnsureSecrets fills empty secrets of the cached auth collections and saves them, while
 * RedactedOptions blanks secrets for display. RefreshTokenKey and EnsureTokenKey set an account's
 * token key field.
 */
#include "ormund/auth/options.h"

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"
#include "ormund/util/random.h"

namespace ormund::auth {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kSecretAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// An absent or null member leaves out unchanged, and a present secret or duration overwrites only
// that member. A duration is truncated: 3600.9 becomes 3600.
Error readToken(const Json& o, const char* key, TokenConfig& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Error();
  if (!it->is_object()) return Errorf("option %q must be an object", key);
  auto s = it->find("secret");
  if (s != it->end() && !s->is_null()) {
    if (!s->is_string()) return Errorf("option %q: secret must be a text", key);
    out.secret = s->get<std::string>();
  }
  auto d = it->find("duration");
  if (d != it->end() && !d->is_null()) {
    if (!d->is_number()) return Errorf("option %q: duration must be a number", key);
    out.duration = static_cast<int64_t>(d->get<double>());
  }
  return Error();
}

// Three cases: absent keeps the default, null resets to no rule, and text sets the rule.
Error readRule(const Json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end()) return Error();
  if (it->is_null()) {
    out.reset();
    return Error();
  }
  if (!it->is_string()) return Errorf("option %q must be a text or null", key);
  out = it->get<std::string>();
  return Error();
}

Json parseOptions(const records::Collection& c) {
  // With exceptions off, bad text yields a discarded value, which is not an object and so becomes
  // {}.
  Json o = Json::parse(c.options, nullptr, false);
  return o.is_object() ? o : Json::object();
}

}  // namespace

Result<AuthOptions> ReadAuthOptions(const records::Collection& c) {
  if (!c.IsAuth()) return Errorf("collection %q is not an auth collection", c.name);
  Json o = parseOptions(c);
  AuthOptions out;
  if (Error e = readRule(o, "authRule", out.authRule)) return e;
  if (Error e = readRule(o, "manageRule", out.manageRule)) return e;
  auto pa = o.find("passwordAuth");
  // Unlike rules and tokens, a malformed passwordAuth or enabled is silently ignored. A present
  // identityFields array replaces the defaults, drops non-text entries, and may leave the list
  // empty.
  if (pa != o.end() && pa->is_object()) {
    auto en = pa->find("enabled");
    if (en != pa->end() && en->is_boolean()) out.passwordAuthEnabled = en->get<bool>();
    auto ids = pa->find("identityFields");
    if (ids != pa->end() && ids->is_array()) {
      out.identityFields.clear();
      for (const auto& v : *ids) {
        if (v.is_string()) out.identityFields.push_back(v.get<std::string>());
      }
    }
  }
  if (Error e = readToken(o, "authToken", out.authToken)) return e;
  if (Error e = readToken(o, "fileToken", out.fileToken)) return e;
  return out;
}

nlohmann::json NewAuthOptions() {
  Json o = Json::object();
  o["authRule"] = "";
  o["manageRule"] = nullptr;
  o["passwordAuth"] = {{"enabled", true}, {"identityFields", Json::array({"email"})}};
  // A duration of 0 defers to the host settings' token durations.
  o["authToken"] = {{"secret", RandomString(kSecretLength, kSecretAlphabet)}, {"duration", 0}};
  o["fileToken"] = {{"secret", RandomString(kSecretLength, kSecretAlphabet)}, {"duration", 0}};
  return o;
}

Error EnsureSecrets(core::App& app) {
  auto& store = app.Records();
  for (const auto& cached : store.Collections()) {
    if (!cached->IsAuth()) continue;
    Json o = parseOptions(*cached);
    bool changed = false;
    for (const char* key : {"authToken", "fileToken"}) {
      // operator[] creates a missing member, and a non-object value is replaced whole, which drops
      // any duration it held.
      Json& t = o[key];
      if (!t.is_object()) t = Json::object();
      auto s = t.find("secret");
      if (s == t.end() || !s->is_string() || s->get<std::string>().empty()) {
        t["secret"] = RandomString(kSecretLength, kSecretAlphabet);
        if (!t.contains("duration")) t["duration"] = 0;
        changed = true;
      }
    }
    if (!changed) continue;
    // The stored collection is reloaded by id and given the rewritten options, which keep every
    // other member parsed from the cached text. A failure stops the loop, and collections saved
    // before it stay saved.
    auto c = store.FindCollection(cached->id);
    if (!c.ok()) return Errorf("loading collection %s: %w", cached->name, c.error());
    c->options = json::Write(o);
    if (Error e = store.SaveCollection(*c)) {
      return Errorf("saving the token secrets of %s: %w", cached->name, e);
    }
  }
  return Error();
}

std::string RedactedOptions(const records::Collection& c) {
  if (!c.IsAuth()) return c.options;
  Json o = parseOptions(c);
  for (const char* key : {"authToken", "fileToken"}) {
    auto t = o.find(key);
    // Secrets are emptied rather than removed, so the options keep their shape; non-auth
    // collections come back untouched.
    if (t != o.end() && t->is_object() && t->contains("secret")) (*t)["secret"] = "";
  }
  return json::Write(o);
}

void RefreshTokenKey(records::Record& account) {
  // This is a no-op for collections without the token key field; otherwise any existing key is
  // replaced.
  if (!account.collection().FieldByName(kTokenKeyField)) return;
  account.SetText(kTokenKeyField, RandomString(kSecretLength, kSecretAlphabet));
}

void EnsureTokenKey(records::Record& account) {
  // A key is generated only when the field is empty, so an existing key stays in place.
  if (account.GetString(kTokenKeyField).empty()) RefreshTokenKey(account);
}

}  // namespace ormund::auth

/*
 * Writes collection definitions into the record store on behalf of migration files.
 * ImportCollections parses a JSON array and, for each definition, either updates the stored
 * collection it finds or builds a new one. Both paths end in SaveCollection, which fills in any
 * missing token secrets of an account collection before calling the store's own save.
 */
#include "ormund/migrations/import.h"

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/records/collection.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"
#include "ormund/util/random.h"

namespace ormund::migrations {

namespace {

// The 62 letters and digits from which each 50-character secret is drawn.
constexpr std::string_view kSecretAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The five option members whose "secret" SaveCollection guarantees to be a non-empty string.
constexpr const char* kTokenOptions[] = {"authToken", "passwordResetToken", "emailChangeToken",
                                         "verificationToken", "fileToken"};

}  // namespace

Error SaveCollection(core::App& app, records::Collection& c) {
  if (c.IsAuth()) {
    // Parsing throws no exception here: malformed options come back discarded and are then treated
    // as an empty object, like any other non-object value.
    auto options = nlohmann::json::parse(c.options, nullptr, false);
    if (!options.is_object()) options = nlohmann::json::object();
    nlohmann::json stored = nlohmann::json::object();
    // When the collection is not stored yet, or the lookup fails, stored stays empty and every
    // missing secret is newly generated.
    if (auto prev = app.Records().FindCollection(c.id); prev.ok()) {
      stored = nlohmann::json::parse(prev->options, nullptr, false);
      if (!stored.is_object()) stored = nlohmann::json::object();
    }
    bool changed = false;
    for (const char* key : kTokenOptions) {
      nlohmann::json& cfg = options[key];
      if (!cfg.is_object()) cfg = nlohmann::json::object();
      auto secret = cfg.find("secret");
      // Only a non-empty string in the definition is kept. An empty string, a non-string or a
      // missing member counts as absent. For example, {"authToken":{"duration":100}} receives the
      // stored authToken secret, or a new random one.
      if (secret != cfg.end() && secret->is_string() && !secret->get<std::string>().empty()) continue;
      std::string kept;
      if (auto s = stored.find(key); s != stored.end() && s->is_object()) {
        kept = s->value("secret", "");
      }
      cfg["secret"] = kept.empty() ? RandomString(50, kSecretAlphabet) : kept;
      changed = true;
    }
    // Options are rewritten only when a secret was filled, so a definition that already carries
    // all five secrets is saved unchanged.
    if (changed) c.options = options.dump();
  }
  return app.Records().SaveCollection(c);
}

Error ImportCollections(core::App& app, std::string_view definitionsJSON) {
  // Parsed directly (not with json::Parse) so that whole numbers stay whole numbers.
  auto parsed = nlohmann::json::parse(definitionsJSON.begin(), definitionsJSON.end(), nullptr, false);
  // On failure the stricter json::Parse is run only to get its error text. If it accepts the input
  // anyway, a generic "invalid JSON" error is wrapped instead.
  if (parsed.is_discarded()) {
    auto r = json::Parse(definitionsJSON);
    return Errorf("failed to read the collections to import: %w",
                  r.ok() ? Error::New("invalid JSON") : r.error());
  }
  if (!parsed.is_array()) return Error::New("the collections to import must be a JSON array");

  auto& store = app.Records();
  for (const auto& def : parsed) {
    if (!def.is_object()) return Error::New("each imported collection must be a JSON object");
    // A missing or empty id falls back to the name. A definition with neither is always created.
    std::string key = def.value("id", "");
    if (key.empty()) key = def.value("name", "");

    auto existing = key.empty() ? Result<records::Collection>(Error::New("no id"))
                                : store.FindCollection(key);
    // Only a real lookup failure aborts. Both "not found" and the placeholder error of an empty
    // key fall through to creation.
    if (!existing.ok() && !Is(existing.error(), db::ErrNoRows) && !key.empty()) {
      return existing.error();
    }
    if (existing.ok()) {
      // The whole definition is passed to SetProperties, which applies it to the stored collection
      // before the save.
      if (auto err = existing->SetProperties(def.dump())) return err;
      if (auto err = SaveCollection(app, *existing)) return err;
      continue;
    }
    auto created = records::Collection::FromJSON(def.dump());
    if (!created.ok()) return created.error();
    if (auto err = SaveCollection(app, *created)) return err;
  }
  return Error();
}

}  // namespace ormund::migrations

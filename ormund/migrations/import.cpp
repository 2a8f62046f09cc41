#include "ormund/migrations/import.h"

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/records/collection.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace ormund::migrations {

Error ImportCollections(core::App& app, std::string_view definitionsJSON) {
  // Parsed directly (not with json::Parse) so that whole numbers stay whole numbers.
  auto parsed = nlohmann::json::parse(definitionsJSON.begin(), definitionsJSON.end(), nullptr, false);
  if (parsed.is_discarded()) {
    auto r = json::Parse(definitionsJSON);
    return Errorf("failed to read the collections to import: %w",
                  r.ok() ? Error::New("invalid JSON") : r.error());
  }
  if (!parsed.is_array()) return Error::New("the collections to import must be a JSON array");

  auto& store = app.Records();
  for (const auto& def : parsed) {
    if (!def.is_object()) return Error::New("each imported collection must be a JSON object");
    std::string key = def.value("id", "");
    if (key.empty()) key = def.value("name", "");

    auto existing = key.empty() ? Result<records::Collection>(Error::New("no id"))
                                : store.FindCollection(key);
    if (!existing.ok() && !Is(existing.error(), db::ErrNoRows) && !key.empty()) {
      return existing.error();
    }
    if (existing.ok()) {
      if (auto err = existing->SetProperties(def.dump())) return err;
      if (auto err = store.SaveCollection(*existing)) return err;
      continue;
    }
    auto created = records::Collection::FromJSON(def.dump());
    if (!created.ok()) return created.error();
    if (auto err = store.SaveCollection(*created)) return err;
  }
  return Error();
}

}  // namespace ormund::migrations

/*
 * Looks up a domain's route in the fetcher_router collection, falls back to the catch-all route,
 * and copies the record it finds into a FetcherRouter value.
 */
#include "internal/fetcher_router/ormund/store.h"

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace fetcher_router::host {

namespace records = ormund::records;

namespace {

constexpr char kCollection[] = "fetcher_router";
constexpr char kCatchAll[] = "*";

ormund::Result<records::Record> findByDomain(records::Store& store, const std::string& domain) {
  return store.FindFirstRecordByFilter(kCollection, "domain = {:domain}",
                                       {{"domain", domain}});
}

}  // namespace

ormund::Result<FetcherRouter> Store::GetByDomain(const std::string& domain) {
  auto found = findByDomain(app_.Records(), domain);
  // Any failure of the exact lookup, not only a missing record, leads to the catch-all lookup, and
  // only the second lookup's error is returned.
  if (!found) {
    found = findByDomain(app_.Records(), kCatchAll);
    if (!found) return found.error();
  }
  const records::Record& r = *found;
  FetcherRouter route;
  route.ID = r.Id();
  route.Domain = r.GetString("domain");
  route.Fetcher = r.GetString("fetcher");
  route.Created = r.GetDateTime("created");
  route.Updated = r.GetDateTime("updated");
  // The json field holds its JSON text; only an object is a configuration, anything else (or
  // text that does not decode) leaves none.
  std::string raw = r.GetRaw("fetcher_config");
  // Example: a stored [1,2] or "x" decodes but is not an object, so FetcherConfig stays empty, as
  // it does for an empty field.
  if (!raw.empty()) {
    auto config = ormund::json::Parse(raw);
    if (config && config->is_object()) route.FetcherConfig = std::move(*config);
  }
  return route;
}

std::shared_ptr<Store> New(ormund::core::App& app) { return std::make_shared<Store>(app); }

}  // namespace fetcher_router::host

// FetcherRouter is one record of the `fetcher_router` collection: the fetcher that serves a domain
// ("*" for the catch-all route) and its optional configuration. A fresh value on every read.
// Threads: a plain value.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ormund/util/time.h"

namespace fetcher_router {

struct FetcherRouter {
  std::string ID;
  std::string Domain;   // "*" for the catch-all route
  std::string Fetcher;  // "" when none was chosen
  std::optional<nlohmann::json> FetcherConfig;  // present only when the stored value is an object
  ormund::Time Created;
  ormund::Time Updated;
};

}  // namespace fetcher_router

// Store finds the route for a domain: the route stored for exactly that domain, else the catch-all
// route "*". fetcher_router::host::Store is the record-store implementation.
// Threads: implementations keep no state and may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "internal/fetcher_router/model.h"
#include "ormund/util/result.h"

namespace fetcher_router {

class Store {
 public:
  virtual ~Store();
  // The route for domain (compared exactly), else the catch-all route; else the record store's
  // error ("sql: no rows in result set" when neither exists).
  virtual ormund::Result<FetcherRouter> GetByDomain(const std::string& domain) = 0;
};

using StorePtr = std::shared_ptr<Store>;

}  // namespace fetcher_router

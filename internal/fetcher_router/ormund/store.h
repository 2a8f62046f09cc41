// Store reads the domain routes of the `fetcher_router` collection (hxc_1691694954). It keeps
// nothing: a route added or changed by a superuser counts from the next lookup. Holds only the
// application handle; errors of the record store reach the caller unchanged.
// Threads: no state; any number of requests may use one Store at once.
#pragma once

#include <memory>
#include <string>

#include "internal/fetcher_router/store.h"

namespace ormund::core {
class App;
}

namespace fetcher_router::host {

class Store : public fetcher_router::Store {
 public:
  explicit Store(ormund::core::App& app) : app_(app) {}

  // A route whose domain equals domain exactly (an empty domain also matches routes without
  // one); else the catch-all route "*"; else the error of that last lookup.
  ormund::Result<FetcherRouter> GetByDomain(const std::string& domain) override;

 private:
  ormund::core::App& app_;
};

std::shared_ptr<Store> New(ormund::core::App& app);

}  // namespace fetcher_router::host

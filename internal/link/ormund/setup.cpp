#include "internal/link/ormund/setup.h"

#include "internal/fetcher/direct_access/fetcher.h"
#include "internal/link/ormund/phase_route_fetcher.h"
#include "internal/link/ormund/store.h"

namespace links::ormund {

Pipeline Setup(::ormund::core::App& app) {
  // The built-in fetchers register at load; this call also keeps them linked in.
  fetcher::direct_access::EnsureRegistered();

  auto store = New(app);
  auto orch = processor::New(store);
  auto execs = processor::NewExecutorRegistry();
  RegisterRouteFetcherPhase(*orch, *execs, app);
  (void)orch->SetOrder({kRouteFetcherPhase});
  auto api = processor::NewAPI(orch, execs);
  return Pipeline{std::move(orch), std::move(api)};
}

}  // namespace links::ormund

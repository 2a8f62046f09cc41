#include "internal/link/ormund/setup.h"

#include "internal/fetched_file/ormund/store.h"
#include "internal/fetcher/direct_access/fetch_policy.h"
#include "internal/fetcher/direct_access/fetcher.h"
#include "internal/link/ormund/node_lock.h"
#include "internal/link/ormund/phase_route_fetcher.h"
#include "internal/link/ormund/store.h"
#include "ormund/core/app.h"
#include "ormund/log/logger.h"

namespace links::host {

Pipeline Setup(ormund::core::App& app) {
  // The built-in fetchers register at load; this call also keeps them linked in.
  fetcher::direct_access::EnsureRegistered();

  auto store = New(app);
  auto orch = processor::New(store);
  auto execs = processor::NewExecutorRegistry();
  RegisterRouteFetcherPhase(*orch, *execs, app);
  (void)orch->SetOrder({kRouteFetcherPhase});
  // Fetches follow the host's fetch settings as they are when each fetch starts.
  fetcher::direct_access::SetPolicySource([&app] {
    auto settings = app.Settings().Get();
    fetcher::direct_access::FetchPolicy policy;
    policy.BlockPrivateAddresses = settings->fetch.blockPrivateAddresses;
    policy.Timeout = std::chrono::seconds(settings->fetch.timeoutSeconds);
    return policy;
  });
  processor::API::Options opts;
  opts.OnUnsavedFailure = [&app](const std::string& id, const ormund::Error& phaseErr,
                                 const ormund::Error& saveErr) {
    app.Logger().Error("Failed to save the failure of a link's phase",
                       {{"linkId", id}, {"phaseError", phaseErr.Text()}, {"saveError", saveErr.Text()}});
  };
  // Other nodes on the same database: one phase of a link at a time across all of them, and a
  // link routed elsewhere gets its fetcher's phases here on first use.
  opts.CrossNode = NewLinkNodeLock(app);
  opts.PreparePhase = [orch, execs, files = fetched_file::host::New(app)](
                          const processor::Record& record, const std::string&) {
    return RestoreRoutedPhases(*orch, *execs, files, record);
  };
  auto api = processor::NewAPI(orch, execs, std::move(opts));
  return Pipeline{std::move(orch), std::move(api)};
}

}  // namespace links::host

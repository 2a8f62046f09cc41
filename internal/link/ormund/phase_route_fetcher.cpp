/*
 * Adds the route_fetcher phase, which picks a fetcher for a link by its host and splices that
 * fetcher's phases into the processing order while requests run. The route executor normalises the
 * link's host and asks the route store for a route. installFetcher then registers the fetcher's
 * phases if needed and sets the order to route_fetcher followed by them, all in one WithTables
 * step. The order belongs to the whole orchestrator, so each routing replaces it.
 * RestoreRoutedPhases repeats the install from a link's saved results.
 */
#include "internal/link/ormund/phase_route_fetcher.h"

#include "internal/fetched_file/ormund/store.h"
#include "internal/fetcher/phase_manager.h"
#include "internal/fetcher/registry.h"
#include "internal/fetcher_router/ormund/store.h"
#include "internal/link/model.h"
#include "ormund/util/url.h"

namespace links::host {

using ormund::Error;
using ormund::Result;
using processor::Json;

namespace {

// The full phase names of the fetcher: the registration of an earlier run when every phase is
// there with its executor, else a new registration (which reports what is in the way).
Result<std::vector<std::string>> plugFetcher(const std::string& name,
                                             processor::Orchestrator::Tables& tables,
                                             processor::ExecutorRegistry& execs,
                                             const fetched_file::StorePtr& files) {
  auto f = fetcher::Get(name);
  if (!f) return f.error();
  std::vector<fetcher::PhaseDefinition> defs = (*f)->Phases();
  std::vector<std::string> names;
  // An empty phase list counts as not registered, so RegisterFetcherPhases reports that the
  // fetcher has no phases.
  bool registered = !defs.empty();
  for (const auto& def : defs) {
    names.push_back(fetcher::FullPhaseName(name, def.Name));
    // A phase counts only when its executor is also present; one missing piece sends the whole
    // fetcher to a new registration.
    if (!tables.HasPhase(names.back()) || !execs.Get(names.back())) {
      registered = false;
      break;
    }
  }
  if (registered) return names;
  return fetcher::RegisterFetcherPhases(name, tables, execs, files);
}

// Plugs the fetcher's phases in behind route_fetcher and makes that the order, as one
// write-locked step; the fetcher's full phase names.
Result<std::vector<std::string>> installFetcher(const std::string& name, processor::Orchestrator& orch,
                                                processor::ExecutorRegistry& execs,
                                                const fetched_file::StorePtr& files) {
  std::vector<std::string> phases;
  Error err = orch.WithTables([&](processor::Orchestrator::Tables& tables) -> Error {
    auto names = plugFetcher(name, tables, execs, files);
    if (!names) return names.error();
    // Example: fetcher phases ["fetch:x:fetch"] give the order [route_fetcher, "fetch:x:fetch"].
    std::vector<std::string> order{kRouteFetcherPhase};
    order.insert(order.end(), names->begin(), names->end());
    (void)tables.SetOrder(order);  // every name is registered at this point
    phases = std::move(*names);
    return Error();
  });
  if (err) return err;
  return phases;
}

processor::ExecutorPtr makeRouteExecutor(fetcher_router::StorePtr routes,
                                         processor::Orchestrator& orch,
                                         processor::ExecutorRegistry& execs,
                                         fetched_file::StorePtr files) {
  // orch and execs are captured by reference, so they must outlive the executor; routes and files
  // are shared pointers that it holds.
  return processor::MakeExecutorFunc([routes, &orch, &execs, files](processor::Record& record) {
    processor::ExecutorResult result;
    auto* l = dynamic_cast<Link*>(&record);
    if (!l) {
      result.Error = ormund::Errorf("route_fetcher: record %s is not a link", record.GetID());
      return result;
    }
    auto domain = NormalisedHost(l->InitialURL);
    if (!domain) {
      result.Error = domain.error();
      return result;
    }
    auto route = routes->GetByDomain(*domain);
    if (!route) {
      result.Error = route.error();
      return result;
    }
    auto phases = installFetcher(route->Fetcher, orch, execs, files);
    if (!phases) {
      result.Error = phases.error();
      return result;
    }
    // A route without a configuration gives null under fetcher_config.
    result.Data = Json{{"fetcher", route->Fetcher},
                       {"fetcher_config", route->FetcherConfig ? *route->FetcherConfig : Json()},
                       {"domain", *domain},
                       {"phases", *phases}};
    return result;
  });
}

}  // namespace

Result<std::string> NormalisedHost(std::string_view url) {
  auto u = ormund::url::Parse(url);
  if (!u) return u.error();
  std::string host = ormund::url::ToLowerUnicode(u->Host);
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host;
}

Error RestoreRoutedPhases(processor::Orchestrator& orch, processor::ExecutorRegistry& execs,
                          const fetched_file::StorePtr& files, const processor::Record& record) {
  std::optional<Json> results = record.GetPhaseResults();
  // A link with no results, or with no string "fetcher" among them, has nothing to restore, and
  // that is not an error.
  if (!results || !results->is_object()) return Error();
  auto it = results->find("fetcher");
  if (it == results->end() || !it->is_string()) return Error();
  auto phases = installFetcher(it->get<std::string>(), orch, execs, files);
  if (!phases) return ormund::Errorf("restoring the phases of link %s: %w", record.GetID(), phases.error());
  return Error();
}

void RegisterRouteFetcherPhase(processor::Orchestrator& orch, processor::ExecutorRegistry& execs,
                               fetcher_router::StorePtr routes, fetched_file::StorePtr files) {
  (void)orch.RegisterPhase({kRouteFetcherPhase, {}});  // an earlier registration stays in force
  // No order is set here; installFetcher sets it once a link is routed.
  execs.Register(kRouteFetcherPhase,
                 makeRouteExecutor(std::move(routes), orch, execs, std::move(files)));
}

void RegisterRouteFetcherPhase(processor::Orchestrator& orch, processor::ExecutorRegistry& execs,
                               ormund::core::App& app) {
  // Builds the route store and the fetched-file store over app.
  RegisterRouteFetcherPhase(orch, execs, fetcher_router::host::New(app),
                            fetched_file::host::New(app));
}

}  // namespace links::host

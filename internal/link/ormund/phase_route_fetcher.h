// The route_fetcher phase: from the host of a link's initial_url it finds the route that names the
// link's fetcher (falling back to the catch-all route "*"), plugs that fetcher's phases into the
// pipeline behind itself, and reports its choice:
//   {"fetcher": name, "fetcher_config": object or null, "domain": normalised host,
//    "phases": ["fetch:<fetcher>:<phase>", ...]}
// A later run that picks a fetcher whose phases are already registered reuses them, so every
// link can be routed, not only the first one after a start. The phase table and order live in
// memory: RestoreRoutedPhases rebuilds them for a link that another process routed.
// Threads: the executor runs on the advancing request's thread. Registering the fetcher's phases
// and setting the order is one write-locked step (Orchestrator::WithTables), so no request sees
// the phases without the order or the reverse.
#pragma once

#include <string>
#include <string_view>

#include "internal/fetched_file/store.h"
#include "internal/fetcher_router/store.h"
#include "internal/processor/executor.h"
#include "internal/processor/orchestrator.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}

namespace links::host {

inline constexpr char kRouteFetcherPhase[] = "route_fetcher";

// Registers route_fetcher (an existing registration stays in force) and stores its executor,
// over a fetcher-route store and a fetched-file store made from app. orch and execs must outlive
// the executor (the pipeline lives for the process).
void RegisterRouteFetcherPhase(processor::Orchestrator& orch, processor::ExecutorRegistry& execs,
                               ormund::core::App& app);
// The same over given stores.
void RegisterRouteFetcherPhase(processor::Orchestrator& orch, processor::ExecutorRegistry& execs,
                               fetcher_router::StorePtr routes, fetched_file::StorePtr files);

// Rebuilds what the route phase set up for record when it routed it, from the fetcher named in
// its phase results: that fetcher's phases and the order behind route_fetcher. For a link routed
// by another node, or before a restart. Nothing when the record names no fetcher. Error:
// "restoring the phases of link %s: %w" with the registration's error.
ormund::Error RestoreRoutedPhases(processor::Orchestrator& orch, processor::ExecutorRegistry& execs,
                                  const fetched_file::StorePtr& files, const processor::Record& record);

// The host part of url lower-cased, without one leading "www." ("" when the URL has no "//"
// authority); or the URL parser's error.
ormund::Result<std::string> NormalisedHost(std::string_view url);

}  // namespace links::host

// RegisterFetcherPhases plugs one fetcher into the pipeline: each of its phases is registered with
// the Orchestrator under its full name "fetch:<fetcher>:<phase>" (dependencies mapped the same
// way) and its executor stored in the executor registry under that name.
// Threads: the call writes the phase table and the executor registry, which requests read
// concurrently; it must run as one serialised step. The Tables overload runs inside a step the
// caller holds (Orchestrator::WithTables); the Orchestrator overload takes that step itself.
#pragma once

#include <string>
#include <vector>

#include "internal/fetched_file/store.h"
#include "internal/processor/executor.h"
#include "internal/processor/orchestrator.h"
#include "ormund/util/result.h"

namespace fetcher {

// "fetch:<fetcherName>:<phaseName>", neither part checked or escaped.
std::string FullPhaseName(const std::string& fetcherName, const std::string& phaseName);

// The full phase names, in the fetcher's order. Errors: "fetcher not found: %s";
// "fetcher %s has no phases"; "registering phase %s: %w"; "getting executor for %s: %w" (the
// local name). Nothing is undone on failure: phases handled before stay registered.
ormund::Result<std::vector<std::string>> RegisterFetcherPhases(
    const std::string& fetcherName, processor::Orchestrator::Tables& tables,
    processor::ExecutorRegistry& execs, const fetched_file::StorePtr& store);

ormund::Result<std::vector<std::string>> RegisterFetcherPhases(
    const std::string& fetcherName, processor::Orchestrator& orch,
    processor::ExecutorRegistry& execs, const fetched_file::StorePtr& store);

}  // namespace fetcher

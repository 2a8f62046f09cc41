// Setup assembles the link pipeline over the host application: the link store, the Orchestrator
// with the route_fetcher phase as the whole order, the executor registry and the processing API.
// Also makes sure the built-in fetchers are in the fetcher registry. Other processes may serve
// the same database: the API then also holds a lock per link shared with them, and rebuilds the
// phases of a link routed by another process from what the link holds. The serve hook calls it once
// per server start, before any request; the phase endpoints use the API.
// Threads: run it before serving; what it returns is shared by all requests afterwards.
#pragma once

#include <memory>

#include "internal/processor/api.h"
#include "internal/processor/executor.h"
#include "internal/processor/orchestrator.h"

namespace ormund::core {
class App;
}

namespace links::host {

struct Pipeline {
  std::shared_ptr<processor::Orchestrator> Orchestrator;
  std::shared_ptr<processor::API> API;
};

// Reports no error: on a fresh Orchestrator registering route_fetcher cannot fail.
Pipeline Setup(ormund::core::App& app);

}  // namespace links::host

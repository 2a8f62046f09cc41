// DirectAccess is the fetcher named "direct_access": one phase, "fetch", whose executor downloads
// the link's page with a plain GET and stores it through the fetched-file store.
// EnsureRegistered puts the one instance into the fetcher registry. It also runs from a static
// initialiser of this file at program load; calling it from start-up code (pipeline assembly does)
// keeps this file linked in and makes the registration certain. Idempotent.
// Threads: the fetcher has no state; any thread may use it.
#pragma once

#include <string>
#include <vector>

#include "internal/fetcher/registry.h"

namespace fetcher::direct_access {

inline constexpr char kName[] = "direct_access";

class DirectAccess : public Fetcher {
 public:
  // For "fetch" the fetch executor over store; else "unknown phase: %s".
  ormund::Result<processor::ExecutorPtr> GetExecutor(const std::string& phaseName,
                                                     fetched_file::StorePtr store) override;
  std::string Name() const override { return kName; }
  // One phase: "fetch", no dependencies.
  std::vector<PhaseDefinition> Phases() const override;
};

void EnsureRegistered();

}  // namespace fetcher::direct_access

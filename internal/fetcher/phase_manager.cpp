/*
 * Turns a registered fetcher's local phases into pipeline phases. The Tables overload looks the
 * fetcher up, registers each phase with its dependencies mapped to full names, then stores that
 * phase's executor under the same full name. The Orchestrator overload runs this inside one
 * WithTables step and hands the names out.
 */
#include "internal/fetcher/phase_manager.h"

#include "internal/fetcher/registry.h"

namespace fetcher {

// Example: fetcher "x" and phase "fetch" give "fetch:x:fetch".
std::string FullPhaseName(const std::string& fetcherName, const std::string& phaseName) {
  return ormund::Sprintf("fetch:%s:%s", fetcherName, phaseName);
}

ormund::Result<std::vector<std::string>> RegisterFetcherPhases(
    const std::string& fetcherName, processor::Orchestrator::Tables& tables,
    processor::ExecutorRegistry& execs, const fetched_file::StorePtr& store) {
  auto f = Get(fetcherName);
  if (!f) return f.error();
  std::vector<PhaseDefinition> phases = (*f)->Phases();
  if (phases.empty()) return ormund::Errorf("fetcher %s has no phases", fetcherName);

  std::vector<std::string> fullNames;
  fullNames.reserve(phases.size());
  for (const auto& phase : phases) {
    processor::PhaseDefinition def;
    def.Name = FullPhaseName(fetcherName, phase.Name);
    for (const auto& dep : phase.Dependencies) {
      def.Dependencies.push_back(FullPhaseName(fetcherName, dep));
    }
    fullNames.push_back(def.Name);
    // The phase is registered before its executor is requested, so a failed executor lookup leaves
    // this phase in the table without one.
    if (auto err = tables.RegisterPhase(def)) {
      return ormund::Errorf("registering phase %s: %w", def.Name, err);
    }
    auto executor = (*f)->GetExecutor(phase.Name, store);
    if (!executor) return ormund::Errorf("getting executor for %s: %w", phase.Name, executor.error());
    execs.Register(def.Name, std::move(*executor));
  }
  return fullNames;
}

ormund::Result<std::vector<std::string>> RegisterFetcherPhases(
    const std::string& fetcherName, processor::Orchestrator& orch,
    processor::ExecutorRegistry& execs, const fetched_file::StorePtr& store) {
  std::vector<std::string> names;
  // The names are copied out of the lambda because WithTables returns only an error.
  auto err = orch.WithTables([&](processor::Orchestrator::Tables& tables) -> ormund::Error {
    auto r = RegisterFetcherPhases(fetcherName, tables, execs, store);
    if (!r) return r.error();
    names = std::move(*r);
    return ormund::Error();
  });
  if (err) return err;
  return names;
}

}  // namespace fetcher

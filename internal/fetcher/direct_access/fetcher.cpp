/*
 * DirectAccess offers a single phase, fetch, whose executor gets the fetched-file store, and
 * registers itself with the fetcher registry once per process.
 */
#include "internal/fetcher/direct_access/fetcher.h"

#include <mutex>

#include "internal/fetcher/direct_access/phase_fetch.h"

namespace fetcher::direct_access {

ormund::Result<processor::ExecutorPtr> DirectAccess::GetExecutor(const std::string& phaseName,
                                                                 fetched_file::StorePtr store) {
  if (phaseName == "fetch") return makeFetchExecutor(std::move(store));
  // Any other phase name is an error naming it.
  return ormund::Errorf("unknown phase: %s", phaseName);
}

std::vector<PhaseDefinition> DirectAccess::Phases() const { return {{"fetch", {}}}; }

void EnsureRegistered() {
  static std::once_flag once;
  // call_once makes explicit calls and the load-time call below register only one instance.
  std::call_once(once, [] { fetcher::Register(std::make_shared<DirectAccess>()); });
}

namespace {
// Registration at program load, when this file is linked in.
const bool registeredAtLoad = (EnsureRegistered(), true);
}  // namespace

}  // namespace fetcher::direct_access

// The Fetcher contract and the fetcher registry: one table of fetchers by name (compared exactly)
// for the whole process. Fetchers register at program load or start-up, before the first request
// (see direct_access::EnsureRegistered); the route phase looks them up by the name a route holds.
// Threads: Register and Get may be called from any thread (a reader-writer lock guards the table);
// in practice it is written during start-up and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/fetched_file/store.h"
#include "internal/processor/executor.h"
#include "ormund/util/result.h"

namespace fetcher {

// A fetcher's own phase: a local name and the local names it depends on.
struct PhaseDefinition {
  std::string Name;
  std::vector<std::string> Dependencies;
};

class Fetcher {
 public:
  virtual ~Fetcher();
  // The executor of a local phase, keeping what it downloads in store.
  virtual ormund::Result<processor::ExecutorPtr> GetExecutor(const std::string& phaseName,
                                                             fetched_file::StorePtr store) = 0;
  // The name the fetcher is registered under and routes name it by.
  virtual std::string Name() const = 0;
  // The phases in the order they run.
  virtual std::vector<PhaseDefinition> Phases() const = 0;
};

using FetcherPtr = std::shared_ptr<Fetcher>;

// Stores f under f->Name(), replacing any fetcher of that name. Never fails.
void Register(FetcherPtr f);
// "fetcher not found: %s" when no fetcher has the name.
ormund::Result<FetcherPtr> Get(const std::string& name);

}  // namespace fetcher

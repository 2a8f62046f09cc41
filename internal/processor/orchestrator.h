// Orchestrator owns the phase table, the phase order and the processing store, and applies the two
// state transitions that follow the run of a phase: UpdateState (success) and MarkFailed (failure).
// It keeps no record in memory between calls.
// Threads: one Orchestrator is shared by every request. The phase table and the order sit behind
// one reader-writer lock (mu_); WithTables() runs several changes as one write-locked step (the
// route phase registers a fetcher's phases and sets the order that way). UpdateState and MarkFailed
// hold no lock across the store: serialising work on one record is the API's job.
// The executor registry keeps a lock of its own (executor.h says why the two are safe together).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/processor/executor.h"
#include "ormund/util/mutex.h"

namespace processor {

class Orchestrator {
 public:
  // The phase table and the order as seen inside one write-locked step.
  class Tables {
   public:
    // "phase %s already registered" when the name is taken; the table is unchanged.
    Error RegisterPhase(const PhaseDefinition& def);
    // "phase %s not registered" for the first unknown name; the order is unchanged.
    Error SetOrder(const std::vector<std::string>& order);
    bool HasPhase(const std::string& name) const;
    const std::vector<std::string>& Order() const;

   private:
    friend class Orchestrator;
    explicit Tables(Orchestrator& o) : o_(o) {}
    Orchestrator& o_;
  };

  explicit Orchestrator(std::shared_ptr<Store> store);

  Error RegisterPhase(const PhaseDefinition& def);
  Error SetOrder(const std::vector<std::string>& order);
  // Runs fn with the table and order write-locked; returns what fn returns.
  Error WithTables(const std::function<Error(Tables&)>& fn) EXCLUDES(mu_);

  // A copy of the current order.
  std::vector<std::string> Order() const;
  // The first entry of the order, or nullopt when it is empty (one consistent read).
  std::optional<std::string> FirstPhase() const;
  // The registered definition, or nullopt.
  std::optional<PhaseDefinition> Phase(const std::string& name) const;

  // Success: append completedPhase, merge results, move to the next phase, set the status, save.
  // "record not found: %w" when the load fails; the store's save error unchanged.
  Error UpdateState(const std::string& recordID, const std::string& completedPhase,
                    const std::optional<Json>& results);
  // Failure: status "failed", error message errorMsg, save. "record not found: %w" on load failure.
  Error MarkFailed(const std::string& recordID, const std::string& errorMsg);
  // The store's Get, passed through unchanged.
  Result<RecordPtr> Get(const std::string& recordID);

  Store& store() { return *store_; }

 private:
  // The phase after the first occurrence of currentPhase in order, or nullopt.
  std::optional<std::string> getNextPhase(const std::string& currentPhase) const REQUIRES_SHARED(mu_);
  // A Tables exists only inside WithTables, which holds mu_ for writing: its calls assert that.
  void assertTablesLocked() const ASSERT_CAPABILITY(mu_) {}

  mutable ormund::SharedMutex mu_;
  std::map<std::string, PhaseDefinition> phases_ GUARDED_BY(mu_);  // only grows
  std::vector<std::string> order_ GUARDED_BY(mu_);                 // replaced whole
  std::shared_ptr<Store> store_;
};

// Builds an Orchestrator with an empty table and order.
std::shared_ptr<Orchestrator> New(std::shared_ptr<Store> store);

}  // namespace processor

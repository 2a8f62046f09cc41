// The contracts the processing core is written against: a processed record (Record), a store of
// such records (Store), a phase executor (Executor, with the adapter ExecutorFunc), the result of
// one phase run (ExecutorResult), the registry of executors by phase name (ExecutorRegistry) and
// the definition of a phase (PhaseDefinition). The core knows nothing of links, the record store
// or fetchers.
// Threads: ExecutorRegistry is shared by every request and guards its map with its own
// reader-writer lock; Record objects belong to the one operation that loaded them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ormund/util/error.h"
#include "ormund/util/mutex.h"
#include "ormund/util/result.h"

namespace processor {

using ormund::Error;
using ormund::Result;

// Phase results: a JSON object (string keys to JSON values).
using Json = nlohmann::json;

class Record {
 public:
  virtual ~Record() = default;
  virtual std::string GetID() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual void SetStatus(const std::string& status) = 0;
  // nullopt when the record is on no phase.
  virtual std::optional<std::string> GetCurrentPhase() const = 0;
  virtual void SetCurrentPhase(const std::optional<std::string>& phase) = 0;
  // Never none: an empty list when there are no completed phases.
  virtual std::vector<std::string> GetCompletedPhases() const = 0;
  virtual void AddCompletedPhase(const std::string& phase) = 0;
  // A JSON object, or nullopt (the core treats nullopt as an empty object).
  virtual std::optional<Json> GetPhaseResults() const = 0;
  virtual void SetPhaseResults(const Json& results) = 0;
  virtual std::optional<std::string> GetErrorMessage() const = 0;
  // Afterwards the record has a message, even when msg is empty.
  virtual void SetErrorMessage(const std::string& msg) = 0;
};

using RecordPtr = std::unique_ptr<Record>;

class Store {
 public:
  virtual ~Store() = default;
  // A fresh record object on every call; the caller owns it.
  virtual Result<RecordPtr> Get(const std::string& id) = 0;
  // Writes status, current phase, completed phases, phase results and error message.
  virtual Error Save(Record& record) = 0;
  // Runs fn as one transaction: what fn writes through this store is kept whole when fn returns
  // no error and undone when it returns one. Returns fn's error, or the commit's. The default runs fn as it is (a
  // store that has no transactions keeps whatever fn wrote).
  virtual Error RunInTransaction(const std::function<Error()>& fn) { return fn(); }
};

struct ExecutorResult {
  std::optional<Json> Data;  // merged into the phase results on success
  ormund::Error Error;       // non-empty: the phase failed
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Always returns a result; failure is reported through its Error.
  virtual ExecutorResult Execute(Record& record) = 0;
};

using ExecutorPtr = std::shared_ptr<Executor>;

// An Executor whose Execute calls the wrapped callable.
class ExecutorFunc : public Executor {
 public:
  using Fn = std::function<ExecutorResult(Record&)>;
  explicit ExecutorFunc(Fn fn) : fn_(std::move(fn)) {}
  ExecutorResult Execute(Record& record) override { return fn_(record); }

 private:
  Fn fn_;
};

inline ExecutorPtr MakeExecutorFunc(ExecutorFunc::Fn fn) {
  return std::make_shared<ExecutorFunc>(std::move(fn));
}

struct PhaseDefinition {
  std::string Name;
  std::vector<std::string> Dependencies;  // recorded, never consulted
};

// The executors by phase name. Its lock is its own, apart from the orchestrator's (phase table and
// order), and the two are safe together because the registry never loses an entry and the route
// phase registers a phase's executor inside the orchestrator's write-locked step, before the order
// names the phase: a call that finds a phase in the order finds its executor. Lock order: the
// orchestrator's lock, then the registry's; never the other way round.
class ExecutorRegistry {
 public:
  // Stores the executor under the name, replacing any earlier one. Never fails.
  void Register(const std::string& phaseName, ExecutorPtr executor);
  // The executor under the name, or nullptr.
  ExecutorPtr Get(const std::string& phaseName) const;

 private:
  mutable ormund::SharedMutex mu_;
  std::map<std::string, ExecutorPtr> executors_ GUARDED_BY(mu_);
};

std::shared_ptr<ExecutorRegistry> NewExecutorRegistry();

}  // namespace processor

// API is the entry point of the processing core: Advance runs a record's current phase (or starts it
// on the first phase of the order) and Rerun runs its last completed phase again. Each returns the
// record as the store holds it afterwards, or the error.
// Threads: one API is shared by every request. Calls on the same record id run one after the other
// (a per-record lock held for the whole call); calls on different records run in parallel. No other
// lock is held while an executor runs. A call waits for its record's lock at most
// Options::LockWait, then fails with ErrRecordBusy: a phase that never ends (a fetch from an
// origin that never answers) holds its own call, never every later call on the record. With
// Options::CrossNode set, a call also holds that lock (taken second, within the same LockWait),
// so calls on one record made through different processes run one after the other too.
// Recording a phase's outcome (the record's new state, or its failure) is one transaction of the
// store (Store::RunInTransaction), committed only while the cross-node lock is still held
// (checked last, just before the commit). What a phase writes itself (a fetched page) is its own
// and stays, even when recording the outcome fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/processor/cross_node_lock.h"
#include "internal/processor/executor.h"
#include "internal/processor/orchestrator.h"
#include "ormund/fiber/sync.h"
#include "ormund/util/mutex.h"

namespace processor {

// Wrapped by the error of a call that gave up waiting for its record's lock.
inline const Error ErrRecordBusy = Error::New("another advance or rerun of this record is still running");
// Wrapped by the error of a call whose cross-node lock was lost while its phase ran: another
// process may have taken the record over, so the phase's outcome was not recorded.
inline const Error ErrLockLost =
    Error::New("the lock held across processes was lost while the phase ran; its outcome was not recorded");

struct APIOptions {
  // How long a call waits for another call on the same record to finish.
  std::chrono::milliseconds LockWait{std::chrono::seconds(60)};
  // Told when a phase failed and marking the record "failed" failed too (the record keeps its
  // earlier state): the record id, the phase's error and the save's error. May be empty.
  std::function<void(const std::string& id, const Error& phaseErr, const Error& saveErr)> OnUnsavedFailure;
  // The lock shared with other processes serving the same store; null: none.
  std::shared_ptr<CrossNodeLock> CrossNode;
  // Called before a phase runs when this process has no executor for it, or it is not in the
  // order: the phase table and order it needs were built elsewhere (another process, or before a
  // restart) and may be rebuilt from what the record holds. An error ends the call with it; when
  // the phase is still missing afterwards the call fails as it would have. May be empty.
  std::function<Error(const Record& record, const std::string& phase)> PreparePhase;
};

class API {
 public:
  using Options = APIOptions;

  API(std::shared_ptr<Orchestrator> orch, std::shared_ptr<ExecutorRegistry> execs, Options opts = {});

  // Errors: "record %s is busy: %w" (ErrRecordBusy) after LockWait; the cross-node lock's other
  // errors unchanged; PreparePhase's error unchanged; the store's load error
  // unchanged; "no phases registered"; "executor not found for phase: %s"; the executor's error
  // unchanged; UpdateState's error or the transaction's; "record %s: %w"
  // (ErrLockLost), with nothing of the phase recorded.
  Result<RecordPtr> Advance(const std::string& recordID);
  // Errors: as Advance, with "no completed phases to rerun" in place of "no phases registered".
  Result<RecordPtr> Rerun(const std::string& recordID);

 private:
  friend struct APITestPeer;  // lets tests see the per-record lock table
  class RecordLock;
  // One record's lock. `users` counts the calls holding or waiting for `mu`; the entry is removed
  // from locks_ when it drops to zero, so the table holds only records with calls in flight.
  struct RecordSlot {
    ormund::fiber::Mutex mu;  // held across the phase's fetch: a waiting call suspends
    int users = 0;  // guarded by the API's locksMu_ (which a nested type cannot name for the analysis)
  };
  Result<RecordPtr> runPhase(RecordPtr record, const std::string& phase, const RecordLock& lock);
  bool inOrder(const std::string& phase) const;

  std::shared_ptr<Orchestrator> orch_;
  std::shared_ptr<ExecutorRegistry> execs_;
  Options opts_;

  ormund::Mutex locksMu_;
  std::unordered_map<std::string, RecordSlot> locks_ GUARDED_BY(locksMu_);  // nodes never move
};

std::shared_ptr<API> NewAPI(std::shared_ptr<Orchestrator> orch, std::shared_ptr<ExecutorRegistry> execs,
                            API::Options opts = {});

}  // namespace processor

#include "internal/processor/api.h"

#include <algorithm>

namespace processor {

CrossNodeLock::Held::~Held() = default;
CrossNodeLock::~CrossNodeLock() = default;

// Holds the lock of one record id for its lifetime, once acquired within LockWait (held()).
// Only locksMu_ is taken to find or drop the slot; the slot's own mutex is waited for with
// locksMu_ released, so calls on other records and the release of this one never wait behind a
// long phase.
class API::RecordLock {
 public:
  RecordLock(API& api, const std::string& id) : api_(api), id_(id) {
    {
      ormund::MutexLock lock(api_.locksMu_);
      slot_ = &api_.locks_[id_];  // unordered_map nodes stay put while other entries come and go
      ++slot_->users;
    }
    const auto start = std::chrono::steady_clock::now();
    held_ = slot_->mu.try_lock_for(api_.opts_.LockWait);
    if (!held_ || !api_.opts_.CrossNode) return;
    // Other processes: within what is left of the same wait.
    auto left = api_.opts_.LockWait - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start);
    auto cross = api_.opts_.CrossNode->Acquire(id_, std::max(left, std::chrono::milliseconds(0)));
    if (cross.ok()) {
      cross_ = std::move(*cross);
    } else {
      crossErr_ = cross.error();
    }
  }
  ~RecordLock() {
    cross_.reset();  // the other processes' lock first: this process's waiters then take both
    if (held_) slot_->mu.unlock();
    ormund::MutexLock lock(api_.locksMu_);
    if (--slot_->users == 0) api_.locks_.erase(id_);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  // Empty when held, else the busy error (or the cross-node lock's own error).
  Error error() const {
    if (!held_ || ormund::Is(crossErr_, ErrRecordBusy)) {
      return ormund::Errorf("record %s is busy: %w", id_, ErrRecordBusy);
    }
    return crossErr_;
  }
  // Empty while the cross-node lock (if any) is still held.
  Error lost() const {
    if (cross_ && cross_->Lost()) return ormund::Errorf("record %s: %w", id_, ErrLockLost);
    return Error();
  }

 private:
  API& api_;
  const std::string id_;
  RecordSlot* slot_ = nullptr;
  bool held_ = false;
  std::unique_ptr<CrossNodeLock::Held> cross_;
  Error crossErr_;
};

API::API(std::shared_ptr<Orchestrator> orch, std::shared_ptr<ExecutorRegistry> execs, Options opts)
    : orch_(std::move(orch)), execs_(std::move(execs)), opts_(std::move(opts)) {}

Result<RecordPtr> API::Advance(const std::string& recordID) {
  RecordLock lock(*this, recordID);
  if (Error busy = lock.error()) return busy;
  auto loaded = orch_->Get(recordID);
  if (!loaded.ok()) return loaded.error();
  RecordPtr record = std::move(*loaded);

  std::string phase;
  if (auto current = record->GetCurrentPhase()) {
    // Nothing is written before the phase runs again; a failed record stays "failed" meanwhile.
    phase = *current;
  } else {
    auto first = orch_->FirstPhase();
    if (!first) return Error::New("no phases registered");
    phase = *first;
    record->SetCurrentPhase(phase);
    record->SetStatus("processing");
    if (auto err = orch_->store().Save(*record)) return err;
  }
  return runPhase(std::move(record), phase, lock);
}

Result<RecordPtr> API::Rerun(const std::string& recordID) {
  RecordLock lock(*this, recordID);
  if (Error busy = lock.error()) return busy;
  auto loaded = orch_->Get(recordID);
  if (!loaded.ok()) return loaded.error();
  RecordPtr record = std::move(*loaded);

  std::vector<std::string> completed = record->GetCompletedPhases();
  if (completed.empty()) return Error::New("no completed phases to rerun");
  std::string phase = completed.back();
  record->SetCurrentPhase(phase);
  record->SetStatus("processing");
  if (auto err = orch_->store().Save(*record)) return err;
  return runPhase(std::move(record), phase, lock);
}

// Runs the phase's executor on the loaded record and records the outcome. Only the caller's record
// lock is held here: the executor may itself change the phase table (the route phase does).
Result<RecordPtr> API::runPhase(RecordPtr record, const std::string& phase, const RecordLock& lock) {
  ExecutorPtr executor = execs_->Get(phase);
  if (opts_.PreparePhase && (!executor || !inOrder(phase))) {
    if (Error err = opts_.PreparePhase(*record, phase)) return err;
    executor = execs_->Get(phase);
  }
  if (!executor) return ormund::Errorf("executor not found for phase: %s", phase);

  const std::string id = record->GetID();
  ExecutorResult result = executor->Execute(*record);
  record.reset();  // the executor's copy is never written back

  // The outcome is recorded in one transaction of the store, only while the lock is held: it is
  // checked before anything is written (a store without transactions keeps what it is given) and
  // again last, just before the commit, so a lock lost meanwhile undoes the record's new state.
  Error lost;
  auto recordWhileHeld = [&](const std::function<Error()>& write) {
    return orch_->store().RunInTransaction([&]() -> Error {
      if ((lost = lock.lost())) return lost;
      if (Error e = write()) return e;
      lost = lock.lost();
      return lost;
    });
  };
  const Error phaseErr = result.Error;
  if (!phaseErr) {
    Error err = recordWhileHeld(
        [&] { return orch_->UpdateState(id, phase, result.Data ? *result.Data : Json::object()); });
    if (lost) return lost;
    if (err) return err;
    return orch_->Get(id);
  }
  // The phase failed: the caller learns of it; a failure to record it goes to OnUnsavedFailure.
  Error saveErr = recordWhileHeld([&] { return orch_->MarkFailed(id, phaseErr.Text()); });
  if (lost) return lost;
  if (saveErr && opts_.OnUnsavedFailure) opts_.OnUnsavedFailure(id, phaseErr, saveErr);
  return phaseErr;
}

bool API::inOrder(const std::string& phase) const {
  auto order = orch_->Order();
  return std::find(order.begin(), order.end(), phase) != order.end();
}

std::shared_ptr<API> NewAPI(std::shared_ptr<Orchestrator> orch, std::shared_ptr<ExecutorRegistry> execs,
                            API::Options opts) {
  return std::make_shared<API>(std::move(orch), std::move(execs), std::move(opts));
}

}  // namespace processor

// CrossNodeLock: the lock on one record that other processes serving the same store also take,
// so that two of them never run phases of one record at once. The API takes it after its own
// per-record lock and holds it for the whole call. Set by whoever builds the API (the link layer
// backs it with the database); without one, the in-process lock is the only one. A call whose
// lock was lost while its phase ran records no outcome (ErrLockLost, api.h).
// Threads: Acquire may be called from any thread or fiber, concurrently for different records.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ormund/util/result.h"

namespace processor {

class CrossNodeLock {
 public:
  // Holds the lock until destroyed.
  class Held {
   public:
    virtual ~Held();
    // True once the lock may have passed to another process while held (the session that held
    // it was lost). Cheap enough to ask just before a commit.
    virtual bool Lost() const = 0;
  };

  virtual ~CrossNodeLock();
  // Waits at most wait. Errors: one wrapping ErrRecordBusy (api.h) when another process held the
  // lock all that time; any other error of the lock (its store cannot be reached) unchanged.
  virtual ormund::Result<std::unique_ptr<Held>> Acquire(const std::string& recordID,
                                                        std::chrono::milliseconds wait) = 0;
};

}  // namespace processor

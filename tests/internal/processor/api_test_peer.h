// Test access to the private state of processor::API.
#pragma once

#include "internal/processor/api.h"

namespace processor {

struct APITestPeer {
  // Entries in the per-record lock table: records with calls holding or waiting for their lock.
  static size_t LockEntries(API& api) {
    ormund::MutexLock lock(api.locksMu_);
    return api.locks_.size();
  }
};

}  // namespace processor

// The swap of a staged restore, done at start-up before the data files are opened. A restore is
// staged as <data dir>/.hx_restore/incoming (the checked contents of an archive). Apply moves the
// current data.db, auxiliary.db (with their -wal/-shm files) and storage into .hx_restore/previous
// and the staged ones into place; a marker file makes an interrupted swap resume instead of moving
// restored data over the previous data. The previous data stays aside until Confirm (the restored
// data has started cleanly); Rollback puts it back when the restored data fails to start.
// Threads: start-up only, while nothing has the data directory open.
#pragma once

#include <string>

#include "ormund/util/result.h"

namespace ormund::backups {

// Where Backups::Restore stages an archive's contents (moved there whole when complete).
std::string StagingDir(const std::string& dataDir);
// Applies a staged restore, if any. Returns true when one was applied.
Result<bool> ApplyPendingRestore(const std::string& dataDir);
// True while earlier data is kept aside.
bool HasPreviousData(const std::string& dataDir);
void ConfirmRestore(const std::string& dataDir);
Error RollbackRestore(const std::string& dataDir);

}  // namespace ormund::backups

#include "ormund/backups/restore.h"

#include <filesystem>
#include <fstream>

namespace ormund::backups {

namespace fs = std::filesystem;

namespace {

// What a restore replaces in the data directory.
constexpr const char* kItems[] = {"data.db", "data.db-wal", "data.db-shm", "auxiliary.db",
                                  "auxiliary.db-wal", "auxiliary.db-shm", "storage"};

fs::path root(const std::string& dataDir) { return fs::path(dataDir) / ".hx_restore"; }

// Moves every item of kItems found in from into to (replacing what is there).
Error moveItems(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Errorf("creating %s: %s", to.string(), ec.message());
  for (const char* item : kItems) {
    if (!fs::exists(from / item, ec)) continue;
    fs::remove_all(to / item, ec);
    fs::rename(from / item, to / item, ec);
    if (ec) return Errorf("moving %s: %s", (from / item).string(), ec.message());
  }
  return Error();
}

}  // namespace

std::string StagingDir(const std::string& dataDir) { return (root(dataDir) / "incoming").string(); }

bool HasPreviousData(const std::string& dataDir) {
  std::error_code ec;
  return fs::exists(root(dataDir) / "previous", ec);
}

Result<bool> ApplyPendingRestore(const std::string& dataDir) {
  const fs::path incoming = root(dataDir) / "incoming";
  const fs::path previous = root(dataDir) / "previous";
  const fs::path marker = root(dataDir) / "swapping";
  std::error_code ec;
  if (!fs::exists(incoming, ec)) return false;
  if (!fs::exists(marker, ec)) {
    // A fresh swap: an older kept-aside copy (never confirmed) gives way to the current data.
    fs::remove_all(previous, ec);
    if (Error e = moveItems(dataDir, previous)) return Errorf("restoring a backup: %w", e);
    std::ofstream(marker).put('\n');
  }
  if (Error e = moveItems(incoming, dataDir)) return Errorf("restoring a backup: %w", e);
  fs::remove_all(incoming, ec);
  fs::remove(marker, ec);
  return true;
}

void ConfirmRestore(const std::string& dataDir) {
  std::error_code ec;
  fs::remove_all(root(dataDir), ec);
}

Error RollbackRestore(const std::string& dataDir) {
  const fs::path previous = root(dataDir) / "previous";
  std::error_code ec;
  for (const char* item : kItems) fs::remove_all(fs::path(dataDir) / item, ec);
  if (Error e = moveItems(previous, dataDir)) return Errorf("putting the earlier data back: %w", e);
  fs::remove_all(root(dataDir), ec);
  return Error();
}

}  // namespace ormund::backups

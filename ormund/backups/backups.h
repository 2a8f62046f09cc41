// Backups: zip archives of the data directory kept in <data dir>/backups. Create takes a
// consistent snapshot while the server keeps serving: under the data file's writer lock (so that
// no save is half done) it fixes a read snapshot of data.db and hard-links the stored files; then,
// with the lock released, it copies the databases (online backup) and zips everything. The archive
// is written under .hx_temp_to_delete (cleared at every start) and renamed into backups/ when
// complete, so a crash never leaves a half archive under a real name. A free-space check runs
// first. Restore checks the archive (archive.h), extracts it, checks the databases' integrity and
// stages it (restore.h); the swap happens at the next start, which Restore asks for through
// App::RequestRestart. One operation at a time: a second one gets ErrBusy.
// Scheduled backups: each minute the settings' backups.cron (UTC) is matched; a due backup is
// named "auto_backup_<UTC time>.zip" and only the newest backups.cronMaxKeep of those are kept.
// Threads: every method may be called from any thread; the scheduler runs on a thread of its own,
// stopped by the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ormund/util/mutex.h"
#include "ormund/util/result.h"
#include "ormund/util/time.h"

namespace ormund::core {
class App;
}

namespace ormund::backups {

inline const Error ErrBusy =
    Error::New("Try again later - another backup/restore operation has already been started.");
inline const Error ErrInvalidName = Error::New(
    "Invalid backup name: use letters, digits, \"_\", \"-\" and \".\", ending with \".zip\".");
inline const Error ErrNotFound = Error::New("Missing or invalid backup file.");
// Create and Restore on data kept in a database server (PostgreSQL): its snapshots and restores
// belong to the server's own tools, which also see the other nodes' writes. The scheduler skips.
inline const Error ErrDatabaseServer = Error::New(
    "Backups are not available when the data lives in a database server: use the server's own "
    "backup tools.");
inline constexpr const char* kAutoPrefix = "auto_backup_";

struct BackupFile {
  std::string name;
  uint64_t size = 0;
  Time modified;
};

// Whether name may name a backup (no path parts; at most 150 characters).
bool ValidName(std::string_view name);

class Backups {
 public:
  // schedule: run the cron scheduler thread.
  explicit Backups(core::App& app, bool schedule = true);
  ~Backups();
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  std::string Dir() const;
  // Newest first.
  Result<std::vector<BackupFile>> List() const;
  // "" names it "backup_<UTC time>.zip". Returns the name used.
  Result<std::string> Create(std::string name);
  Error Delete(std::string_view name);
  // Stores an uploaded archive once it passes the checks; refuses a name that exists.
  Error Upload(std::string_view name, std::string_view bytes);
  // The path of an existing backup; ErrNotFound otherwise.
  Result<std::string> PathOf(std::string_view name) const;
  // Checks and stages the backup for the next start, then asks for a restart. Returns whether
  // the process will restart (false: the operator has to restart it).
  Result<bool> Restore(std::string_view name);
  // What the scheduler does at the minute now: a backup when the cron setting matches, then the
  // pruning of older automatic ones.
  void RunScheduled(std::time_t now);

 private:
  Result<std::string> createLocked(std::string name);
  void schedulerLoop();

  core::App& app_;
  std::mutex opMu_;  // one backup, upload or restore at a time (try_lock)
  ormund::Mutex mu_;
  ormund::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread scheduler_;
};

}  // namespace ormund::backups

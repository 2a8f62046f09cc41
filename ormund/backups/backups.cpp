/*
 * Keeps the backup zips in the data directory's "backups" folder: listing, creating, uploading,
 * deleting and staging a restore, plus an optional scheduler thread. Create, Delete, Upload and
 * Restore each try opMu_ without waiting and return ErrBusy when another operation holds it;
 * RunScheduled goes through Create and Delete and so through that lock too. Create snapshots the
 * databases and links the stored files into a work folder under .hx_temp_to_delete, zips it and
 * renames the zip into place. Restore extracts and integrity-checks an archive into a staging
 * folder, then asks the app to restart. The scheduler wakes at each minute boundary and tests the
 * cron setting.
 */
#include "ormund/backups/backups.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "ormund/backups/archive.h"
#include "ormund/backups/restore.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/db/snapshot.h"
#include "ormund/log/logger.h"
#include "ormund/util/cron.h"
#include "ormund/util/random.h"

namespace ormund::backups {

namespace fs = std::filesystem;

namespace {

// 14 digits (year through second, UTC), so names made this way sort by time.
std::string utcStamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// A missing path counts 0; a walk error ends the total early and silently.
uint64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return fs::file_size(p, ec);
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// f_bavail times f_frsize is the space free to unprivileged writers; the >> 20 shifts give whole
// megabytes.
Error needSpace(const std::string& dir, uint64_t bytes) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return Error();  // unknown: let the write itself fail
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (free < bytes) {
    return Errorf("not enough free disk space: %d MB needed, %d MB free", static_cast<int64_t>(bytes >> 20),
                  static_cast<int64_t>(free >> 20));
  }
  return Error();
}

// Hard-links (or, across file systems, copies) every file below from into to.
Error linkTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // No storage folder yet is not an error: there is nothing to link.
  if (!fs::exists(from, ec)) return Error();
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory(ec)) {
      fs::create_directories(target, ec);
    } else if (it->is_regular_file(ec)) {
      // A hard link costs no space; across file systems it fails, and the file is copied instead.
      fs::create_hard_link(it->path(), target, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(it->path(), target, ec);
      }
    }
    if (ec) return Errorf("copying %s: %s", it->path().string(), ec.message());
  }
  if (ec) return Errorf("listing %s: %s", from.string(), ec.message());
  return Error();
}

}  // namespace

// 5 to 150 characters, no leading dot, ending ".zip", only letters, digits, '_', '-' and '.':
// "x.zip" is the shortest. With no '/' allowed, a joined path stays inside the backups folder.
bool ValidName(std::string_view name) {
  if (name.size() < 5 || name.size() > 150 || name.front() == '.') return false;
  if (name.substr(name.size() - 4) != ".zip") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

Backups::Backups(core::App& app, bool schedule) : app_(app) {
  // Without schedule no thread starts, and the destructor's join is skipped.
  if (schedule) scheduler_ = std::thread([this] { schedulerLoop(); });
}

Backups::~Backups() {
  {
    // stop_ is set under mu_ so the waiting loop sees it when signalled; join then waits for a
    // running RunScheduled to finish.
    ormund::MutexLock l(mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  if (scheduler_.joinable()) scheduler_.join();
}

std::string Backups::Dir() const { return (fs::path(app_.DataDir()) / "backups").string(); }

Result<std::vector<BackupFile>> Backups::List() const {
  std::vector<BackupFile> out;
  std::error_code ec;
  // No backups folder yet yields an empty list, not an error.
  if (!fs::exists(Dir(), ec)) return out;
  for (const auto& e : fs::directory_iterator(Dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file(ec) || !ValidName(name)) continue;
    BackupFile f;
    f.name = name;
    f.size = e.file_size(ec);
    auto mtime = fs::last_write_time(e.path(), ec);
    auto sys = std::chrono::file_clock::to_sys(mtime);
    f.modified = Time::FromUnixMillis(
        std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count());
    out.push_back(std::move(f));
  }
  if (ec) return Errorf("listing the backups: %s", ec.message());
  // Newest first, ties by name descending; RunScheduled's pruning relies on this order.
  std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) {
    return a.modified.UnixMillis() != b.modified.UnixMillis() ? a.modified.UnixMillis() > b.modified.UnixMillis()
                                                              : a.name > b.name;
  });
  return out;
}

Result<std::string> Backups::PathOf(std::string_view name) const {
  // Bad names and missing files both report ErrNotFound.
  if (!ValidName(name)) return ErrNotFound;
  const fs::path p = fs::path(Dir()) / std::string(name);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return ErrNotFound;
  return p.string();
}

Result<std::string> Backups::Create(std::string name) {
  // try_to_lock returns ErrBusy at once instead of queueing behind a running backup or restore.
  std::unique_lock<std::mutex> op(opMu_, std::try_to_lock);
  if (!op.owns_lock()) return ErrBusy;
  return createLocked(std::move(name));
}

Result<std::string> Backups::createLocked(std::string name) {
  // Backups only cover SQLite files; other engines get ErrDatabaseServer.
  if (app_.DataDB().engine() != db::Engine::Sqlite) return ErrDatabaseServer;
  if (name.empty()) name = "backup_" + utcStamp(std::time(nullptr)) + ".zip";
  if (!ValidName(name)) return ErrInvalidName;
  const fs::path dataDir = app_.DataDir();
  const fs::path target = fs::path(Dir()) / name;
  std::error_code ec;
  if (fs::exists(target, ec)) return Errorf("a backup named %q already exists", name);
  // A copy of each database and the archive of all: twice the databases plus the stored files.
  const uint64_t dbBytes = sizeOf(dataDir / "data.db") + sizeOf(dataDir / "data.db-wal") +
                           sizeOf(dataDir / "auxiliary.db") + sizeOf(dataDir / "auxiliary.db-wal");
  // Example: data.db 100 MB, its WAL 10 MB and auxiliary.db 20 MB give 130 MB; with 500 MB stored
  // this needs 2 × 130 + 500 + 1 = 761 MB.
  if (Error e = needSpace(app_.DataDir(), 2 * dbBytes + sizeOf(dataDir / "storage") + (1 << 20))) return e;

  const auto started = std::chrono::steady_clock::now();
  app_.Logger().Info("Creating backup", {{"name", name}});
  const fs::path work = dataDir / ".hx_temp_to_delete" / ("backup_" + RandomString(10, "abcdefghijklmnopqrstuvwxyz0123456789"));
  fs::create_directories(work / "snapshot", ec);
  fs::create_directories(Dir(), ec);
  if (ec) return Errorf("creating the backup folders: %s", ec.message());
  // cleanup runs on success and failure alike, removing the snapshot copies and any leftover
  // partial zip.
  auto cleanup = [&] { fs::remove_all(work, ec); };

  // Under the writer lock no save is half done: the snapshot of data.db and the links to the
  // stored files show the same state. Writers wait only for this, not for the copy.
  std::unique_ptr<db::Snapshot> snap;
  Error err = app_.DataDB().Write([&](db::Tx&) -> Error {
    auto s = db::BeginSnapshot(app_.DataDB().path());
    if (!s.ok()) return s.error();
    snap = std::move(*s);
    return linkTree(dataDir / "storage", work / "snapshot" / "storage");
  });
  // snap is set whenever Write succeeded, and the copy runs after the writer lock is released.
  if (!err) err = snap->CopyTo((work / "snapshot" / "data.db").string());
  if (!err) {
    // auxiliary.db is snapshotted after the writer lock is released.
    auto aux = db::BeginSnapshot(app_.AuxDB().path());
    err = aux.ok() ? (*aux)->CopyTo((work / "snapshot" / "auxiliary.db").string()) : aux.error();
  }
  // The zip is built inside the work folder and only renamed into the backups folder once
  // complete.
  const fs::path partial = work / name;
  if (!err) err = WriteArchive((work / "snapshot").string(), partial.string());
  if (!err) {
    fs::rename(partial, target, ec);
    if (ec) err = Errorf("moving the archive into place: %s", ec.message());
  }
  cleanup();
  if (err) {
    app_.Logger().Error("Failed to create backup", {{"name", name}, {"error", err.Text()}});
    // %w keeps the cause reachable through Unwrap.
    return Errorf("creating backup %s: %w", name, err);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  app_.Logger().Info("Created backup", {{"name", name}, {"size", std::to_string(sizeOf(target))},
                                        {"ms", std::to_string(ms.count())}});
  return name;
}

Error Backups::Delete(std::string_view name) {
  std::unique_lock<std::mutex> op(opMu_, std::try_to_lock);
  if (!op.owns_lock()) return ErrBusy;
  auto p = PathOf(name);
  if (!p.ok()) return p.error();
  std::error_code ec;
  fs::remove(*p, ec);
  if (ec) return Errorf("deleting backup %s: %s", std::string(name), ec.message());
  return Error();
}

Error Backups::Upload(std::string_view name, std::string_view bytes) {
  std::unique_lock<std::mutex> op(opMu_, std::try_to_lock);
  if (!op.owns_lock()) return ErrBusy;
  if (!ValidName(name)) return ErrInvalidName;
  const fs::path target = fs::path(Dir()) / std::string(name);
  std::error_code ec;
  if (fs::exists(target, ec)) return Errorf("a backup named %q already exists", std::string(name));
  // 1 MB of slack beyond the upload's size.
  if (Error e = needSpace(app_.DataDir(), bytes.size() + (1 << 20))) return e;
  const fs::path tmpDir = fs::path(app_.DataDir()) / ".hx_temp_to_delete";
  fs::create_directories(tmpDir, ec);
  fs::create_directories(Dir(), ec);
  const fs::path tmp = tmpDir / ("upload_" + RandomString(10, "abcdefghijklmnopqrstuvwxyz0123456789") + ".zip");
  {
    std::ofstream f(tmp, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
      fs::remove(tmp, ec);
      return Error::New("writing the uploaded archive failed");
    }
  }
  // Only an archive that passes CheckArchive is moved into the backups folder; a rejected one is
  // removed.
  auto info = CheckArchive(tmp.string());
  if (info.ok()) {
    fs::rename(tmp, target, ec);
    if (!ec) return Error();
  }
  fs::remove(tmp, ec);
  // A passing check means the rename failed; otherwise the check's own error is returned.
  return info.ok() ? Errorf("storing the uploaded archive: %s", ec.message()) : info.error();
}

Result<bool> Backups::Restore(std::string_view name) {
  std::unique_lock<std::mutex> op(opMu_, std::try_to_lock);
  if (!op.owns_lock()) return ErrBusy;
  if (app_.DataDB().engine() != db::Engine::Sqlite) return ErrDatabaseServer;
  auto path = PathOf(name);
  if (!path.ok()) return path.error();
  auto info = CheckArchive(*path);
  if (!info.ok()) return info.error();
  // Space is judged by the members' uncompressed total from CheckArchive.
  if (Error e = needSpace(app_.DataDir(), info->uncompressedBytes + (1 << 20))) return e;
  const std::string staging = StagingDir(app_.DataDir());
  const std::string partial = staging + ".partial";
  std::error_code ec;
  // A partial folder left by an earlier failed attempt is cleared first.
  fs::remove_all(partial, ec);
  Error err = ExtractArchive(*path, partial);
  for (const char* db : {"data.db", "auxiliary.db"}) {
    if (err) break;
    const fs::path p = fs::path(partial) / db;
    // auxiliary.db may be absent; data.db is guaranteed by CheckArchive.
    if (!fs::exists(p, ec)) continue;
    auto check = db::IntegrityCheck(p.string());
    if (!check.ok()) err = Errorf("%s: %w", db, check.error());
    else if (*check != "ok") err = Errorf("%s fails the integrity check: %s", db, *check);
  }
  if (!err) {
    // The extraction is complete and checked before it replaces any earlier staging folder.
    fs::remove_all(staging, ec);
    fs::rename(partial, staging, ec);
    if (ec) err = Errorf("staging the restore: %s", ec.message());
  }
  if (err) {
    fs::remove_all(partial, ec);
    return Errorf("restoring backup %s: %w", std::string(name), err);
  }
  app_.Logger().Info("Backup staged for restore", {{"name", std::string(name)}});
  // The result is whatever RequestRestart reports.
  return app_.RequestRestart();
}

void Backups::schedulerLoop() {
  for (;;) {
    // Wake at the start of the next minute.
    const auto now = std::chrono::system_clock::now();
    // Truncates to the minute and adds one: at 10:03:27 next is 10:04:00.
    const auto next = std::chrono::time_point_cast<std::chrono::minutes>(now) + std::chrono::minutes(1);
    {
      ormund::MutexLock l(mu_);
      // Waiting repeats while WaitUntil returns true and stop_ is unset; stop_ set ends the
      // thread.
      while (!stop_ && cv_.WaitUntil(mu_, next)) {
      }
      if (stop_) return;
    }
    // The minute boundary, not the wake time, is passed so cron matching sees the intended minute.
    RunScheduled(std::chrono::system_clock::to_time_t(next));
  }
}

void Backups::RunScheduled(std::time_t now) {
  const auto settings = app_.Settings().Get();
  // No cron expression, or an app not yet bootstrapped, means no scheduled backup.
  if (settings->backups.cron.empty() || !app_.IsBootstrapped()) return;
  if (app_.DataDB().engine() != db::Engine::Sqlite) return;  // see ErrDatabaseServer
  auto cron = Cron::Parse(settings->backups.cron);
  // A cron expression that fails to parse is skipped silently each minute.
  if (!cron.ok() || !cron->Matches(now)) return;
  auto made = Create(std::string(kAutoPrefix) + utcStamp(now) + ".zip");
  if (!made.ok()) {
    app_.Logger().Error("Scheduled backup failed", {{"error", made.error().Text()}});
    return;
  }
  // Pruning runs only after a successful backup; Create has released opMu_ by now, so each Delete
  // can take it.
  auto list = List();
  if (!list.ok()) return;
  int kept = 0;
  for (const auto& f : *list) {  // newest first
    if (f.name.rfind(kAutoPrefix, 0) != 0) continue;
    // Only names with kAutoPrefix count; the newest cronMaxKeep are kept. With cronMaxKeep 3 and
    // five scheduled backups, the fourth and fifth newest are deleted.
    if (++kept <= settings->backups.cronMaxKeep) continue;
    if (Error e = Delete(f.name)) {
      app_.Logger().Warn("Failed to delete an old scheduled backup", {{"name", f.name}, {"error", e.Text()}});
    }
  }
}

}  // namespace ormund::backups

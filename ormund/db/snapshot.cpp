#include "ormund/db/snapshot.h"

#include <sqlite3.h>

#include "ormund/db/database.h"

namespace ormund::db {

namespace {

Error sqliteError(sqlite3* db, const char* what) {
  // SQLite gives no handle only when it could not allocate one, hence the fallback message.
  return Errorf("%s: %s", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// Snapshots are of SQLite files: a database on PostgreSQL (no path, or its URL) has none, and
// SQLite would open "" as an empty temporary database.
Error needDataFile(const std::string& path) {
  if (path.empty() || IsPostgresUrl(path)) {
    return Error::New("snapshots and integrity checks need an SQLite data file; "
                      "back up a PostgreSQL database with its own tools");
  }
  return Error();
}

}  // namespace

Snapshot::~Snapshot() {
  if (db_) {
    // Ends the read transaction, if still open, before closing.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
}

Result<std::unique_ptr<Snapshot>> BeginSnapshot(const std::string& path) {
  if (Error err = needDataFile(path)) return err;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Error e = sqliteError(db, "opening the data file for a snapshot");
    // A failed open can still return a handle, which must be closed.
    sqlite3_close_v2(db);
    return e;
  }
  std::unique_ptr<Snapshot> snap(new Snapshot(db));
  // Waits up to 10 seconds for a writer's lock instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  // A read transaction starts at its first read: from here on the snapshot is fixed.
  if (sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // snap's destructor closes the handle on this path.
    return sqliteError(db, "starting the snapshot");
  }
  return snap;
}

Error Snapshot::CopyTo(const std::string& dst) {
  sqlite3* out = nullptr;
  if (sqlite3_open_v2(dst.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    Error e = sqliteError(out, "creating the copy");
    sqlite3_close_v2(out);
    return e;
  }
  Error err;
  sqlite3_backup* b = sqlite3_backup_init(out, "main", db_, "main");
  if (!b) {
    err = sqliteError(out, "starting the copy");
  } else {
    // A step count of -1 copies every page in one step, all from the snapshot's fixed view.
    int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) err = Errorf("copying the data file: %s", sqlite3_errstr(rc));
  }
  if (sqlite3_close_v2(out) != SQLITE_OK && !err) err = Error::New("closing the copy failed");
  // The source is closed here, so a Snapshot copies once; the null db_ makes its destructor do
  // nothing.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  return err;
}

Result<std::string> IntegrityCheck(const std::string& path) {
  if (Error err = needDataFile(path)) return err;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Error e = sqliteError(db, "opening the data file");
    sqlite3_close_v2(db);
    return e;
  }
  std::string result;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(db, "checking the data file");
    sqlite3_close_v2(db);
    return e;
  }
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Rows are joined with "; ", so two reported problems A and B come back as "A; B".
    if (!result.empty()) result += "; ";
    const unsigned char* t = sqlite3_column_text(st, 0);
    result += t ? reinterpret_cast<const char*>(t) : "";
  }
  Error err;
  if (rc != SQLITE_DONE) err = sqliteError(db, "checking the data file");
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  if (err) return err;
  return result;
}

}  // namespace ormund::db

// Consistent copies of a live SQLite data file for backups, taken while other connections keep
// writing. BeginSnapshot opens a connection of its own and starts a read transaction: from then on
// the copy shows the file exactly as it was at that moment (WAL readers never block writers, nor
// are they disturbed by them). CopyTo writes that state to a new file through SQLite's online
// backup; IntegrityCheck runs PRAGMA integrity_check on a file.
// Threads: a Snapshot belongs to one thread; the functions open their own connections.
#pragma once

#include <memory>
#include <string>

#include "ormund/util/result.h"

struct sqlite3;

namespace ormund::db {

class Snapshot {
 public:
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Copies the snapshot's state into dst (created; must not exist), then ends the snapshot.
  Error CopyTo(const std::string& dst);

 private:
  friend Result<std::unique_ptr<Snapshot>> BeginSnapshot(const std::string& path);
  explicit Snapshot(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The state of the data file at path as of now.
Result<std::unique_ptr<Snapshot>> BeginSnapshot(const std::string& path);

// "ok" for a sound file; else the problems integrity_check reports (or the error opening it).
Result<std::string> IntegrityCheck(const std::string& path);

}  // namespace ormund::db

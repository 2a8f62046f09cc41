// Private to ormund/db; include ormund/db/database.h instead.
//
// Driver: what Database needs of an engine beyond its connections: opening them, and looking
// after the writer (SQLite hands it to the checkpointer). Database keeps the pool, the writer
// lock, transactions and hooks, the same for every engine. Threads: Open may be called by any
// thread at any time; AttachWriter/DetachWriter under Database's writer lock.
#pragma once

#include <memory>
#include <optional>

#include "ormund/db/commit_mark.h"
#include "ormund/db/database.h"

namespace ormund::db::detail {

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Engine engine() const = 0;
  // A new connection: the writer (reader == false) or one for the reader pool.
  virtual Result<std::unique_ptr<Conn>> Open(bool reader) = 0;
  // Called after a writer is opened and before it is closed.
  virtual void AttachWriter(Conn&) {}
  virtual void DetachWriter(Conn&) {}
  // The committed state's mark now (see Database::Mark); nullopt where the engine has none.
  virtual std::optional<CommitMark> Mark() const { return std::nullopt; }
};

// opts must outlive the driver (Database keeps both).
std::unique_ptr<Driver> NewSqliteDriver(const Options& opts);
std::unique_ptr<Driver> NewPostgresDriver(const Options& opts);

}  // namespace ormund::db::detail

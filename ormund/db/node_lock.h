// NodeLocks: named locks held across every process that shares one database, so that two nodes
// never do the same piece of work at once (the in-process locks of a node only order its own
// calls). On PostgreSQL a key is a session-level advisory lock on hashtextextended(key, 0), held
// on one connection that the NodeLocks keeps for itself: a node that dies, or whose connection
// drops, loses its locks when the server notices the session is gone. On SQLite the database
// belongs to one process: Acquire succeeds at once and holds nothing.
// Keys that hash alike share a lock: at worst two unrelated pieces of work wait for each other.
// One process must not hold the same key twice (the session lock would simply nest): callers
// take their in-process lock first.
// Threads: Acquire and the release of a Held may run on any thread or fiber; waiting suspends the
// fiber, and the round trips to the server run on the blocking pool (ormund/fiber).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::db {

class Database;

// Wrapped by the error of an Acquire that waited its whole time while another node held the key.
inline const Error ErrLockBusy = Error::New("the lock is held by another node");

class NodeLocks {
 public:
  // One held key, released when destroyed. Destroying the NodeLocks releases every key it holds.
  class Held {
   public:
    virtual ~Held();
    // True when the session that held the lock was lost while it was held: the lock may have
    // passed to another node meanwhile.
    virtual bool Lost() const = 0;
  };

  virtual ~NodeLocks();
  // Takes key's lock, trying again (every few tens of milliseconds) for at most wait.
  // Errors: "lock %q: %w" wrapping ErrLockBusy after wait, or the connection's error
  // (ErrConnectionLost when the database cannot be reached).
  virtual Result<std::unique_ptr<Held>> Acquire(std::string_view key, std::chrono::milliseconds wait) = 0;
};

// The locks of db's engine: advisory locks on PostgreSQL (one connection of their own, opened on
// first use), nothing on SQLite. db must be open; the NodeLocks does not use it afterwards.
std::unique_ptr<NodeLocks> NewNodeLocks(const Database& db);

}  // namespace ormund::db

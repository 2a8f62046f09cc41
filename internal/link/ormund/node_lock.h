// The processing API's cross-node lock for links, over the database's node locks (an advisory
// lock per link on PostgreSQL, nothing on SQLite): the key of a link is "link:<id>", and the
// database's "held by another node" becomes processor::ErrRecordBusy.
// Why a lock held by a session rather than by one transaction: a phase is not one transaction.
// The API saves the link before the phase, the executor fetches, and the phase's records and the
// link's new state are written afterwards in one transaction; a transaction-scoped lock would need
// a transaction kept open across the fetch on a connection that does none of that work. The
// session lock costs one round trip to take and one to release, on one connection per node; a
// lost session shows in Held::Lost (a poll of the lock connection, no round trip), which the API
// asks just before it commits an outcome.
// Threads: shared by every request; the node locks it wraps are thread-safe.
#pragma once

#include <memory>

#include "internal/processor/cross_node_lock.h"

namespace ormund::core {
class App;
}

namespace links::host {

// Over app's data database, which must be open (the lock keeps a connection of its own).
std::shared_ptr<processor::CrossNodeLock> NewLinkNodeLock(ormund::core::App& app);

}  // namespace links::host

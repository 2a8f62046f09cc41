// The processing API's cross-node lock for links, over the database's node locks (an advisory
// lock per link on PostgreSQL, nothing on SQLite): the key of a link is "link:<id>", and the
// database's "held by another node" becomes processor::ErrRecordBusy.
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

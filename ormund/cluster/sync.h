// Sync: tells the other nodes sharing this node's database what changed here, and applies what
// they tell. Channels (payloads are small; receivers reload):
//   ormund_collections  a collection was saved or deleted: the others reload their cache
//   ormund_settings     the settings were saved: the others load them again (options.reloadSettings)
//   ormund_records      record changes, several to a message: the others read each record back
//                       (a deleted one travels as its public JSON when that fits) and trigger
//                       their own OnRecordChange with `remote` set, so that their realtime
//                       clients hear of it; remote changes are never sent on again. A node
//                       whose options.wantsRecord declines a change (no realtime client there
//                       could receive it) neither reads it back nor passes it on
// Every payload carries the sender's node id (random per Sync): a node skips its own messages.
// After the listener lost its connection, the collections and settings are reloaded (whatever
// was announced meanwhile was missed; missed record changes are not replayed).
// Route changes need nothing here: the routes are read from the store on every lookup.
// On SQLite (one process) Start binds nothing and returns a Sync that does nothing.
// Threads: record changes are queued by the committing thread and sent by the Sync's own thread;
// received messages are applied on the listener's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}
namespace ormund::records {
class Collection;
}

namespace ormund::cluster {

struct SyncOptions {
  // Loads the stored settings into the app again; empty: settings are not followed.
  std::function<Error()> reloadSettings;
  // Whether anyone on this node could be told of a change to record id of the collection (the
  // server asks its realtime clients' subscriptions). Called on the listener's thread for every
  // remote record change; must be quick and thread-safe. Empty: every remote change is read
  // back and passed on.
  std::function<bool(const records::Collection&, std::string_view id)> wantsRecord;
};

// What became of the record changes other nodes announced (counted since Start).
struct RemoteRecordStats {
  uint64_t received = 0;  // changes announced by the other nodes
  uint64_t readBack = 0;  // of those, records read back from the database
  uint64_t skipped = 0;   // of those, declined by wantsRecord (not read, not passed on)
};

class Sync {
 public:
  virtual ~Sync();
  // This node's id, as put into its messages.
  virtual const std::string& NodeID() const = 0;
  // Tells the other nodes that the settings changed (the settings route calls it after a save).
  virtual void SettingsChanged() = 0;
  // What became of the other nodes' record changes here (all zero on SQLite).
  virtual RemoteRecordStats RemoteRecords() const = 0;
  // Stops listening and sending (what is queued is sent first); idempotent.
  virtual void Stop() = 0;
};

// Starts following the other nodes of app's data database: binds app's record-change hook and
// the record store's collection hook, and stops itself at app's termination. app must be
// bootstrapped. Error: the listener's first connection failed.
Result<std::shared_ptr<Sync>> StartSync(core::App& app, SyncOptions options = {});

}  // namespace ormund::cluster

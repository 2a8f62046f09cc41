// Notifier: short messages between the processes that share one database, for telling the other
// nodes that something they keep in memory (collections, settings, a record they stream to
// realtime clients) has changed. A message is a channel name and a payload of at most
// kMaxPayload bytes: send ids and let receivers reload, never the data itself.
//   - PostgreSQL: Publish is pg_notify (inside a transaction it is sent at the commit, and never
//     when it rolls back); the listener is a connection of its own that LISTENs on every channel
//     given to Listen, and a thread that waits on its socket. When that connection drops, the
//     thread connects again (every second until it can), LISTENs again and calls the resync
//     callbacks: messages sent meanwhile are lost, so receivers reload everything.
//   - SQLite: the data file belongs to one process; Publish does nothing, nothing is delivered.
// Every process that listens on a channel receives its own messages too: put a node id in the
// payload to skip them.
// Threads: Publish may be called from any thread or fiber (it may block for one round trip);
// handlers and resync callbacks run on the listener's thread, one at a time, and must be quick or
// hand work on. Listen and OnResync are called before Start.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ormund/util/error.h"

namespace ormund::db {

class Database;
class Tx;

// The error of a Publish whose payload is too long.
inline const Error ErrPayloadTooLarge = Error::New("notification payload too large");

class Notifier {
 public:
  // PostgreSQL refuses payloads of 8000 bytes and more.
  static constexpr size_t kMaxPayload = 7999;
  using Handler = std::function<void(std::string_view payload)>;

  virtual ~Notifier();
  // Sends payload on channel: within tx at its commit, else at once (on a connection of the
  // Notifier's own, outside the writer). Errors: ErrPayloadTooLarge; the database's error.
  virtual Error Publish(std::string_view channel, std::string_view payload, Tx* tx = nullptr) = 0;
  // Delivers every message on channel to handler. Channel names are lower-case identifiers.
  virtual void Listen(std::string channel, Handler handler) = 0;
  // Called after the listener connected again following a drop.
  virtual void OnResync(std::function<void()> fn) = 0;
  // Connects, LISTENs and starts the thread. An error when the first connection fails (the
  // thread is not started then).
  virtual Error Start() = 0;
  // Stops the thread and closes its connection; idempotent (the destructor calls it).
  virtual void Stop() = 0;
  // True when other processes may share the database (messages really travel).
  virtual bool Shared() const = 0;
};

// The notifier of db's engine. db must outlive it (Publish with a Tx writes through db).
std::unique_ptr<Notifier> NewNotifier(Database& db);

}  // namespace ormund::db

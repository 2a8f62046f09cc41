// The application's lifecycle events, passed through the hooks of App (OnServe, OnTerminate).
//   ServeEvent: triggered by the `serve` command each time the server starts, after the host has
//     added its own routes and before the route table is built and the listener opened (that is
//     the chain's last step, so a handler must pass on with e.Next()). Handlers register their
//     routes on `router`.
//   RecordEvent: triggered after the commit of each record create, update and delete made through
//     the record store (one event per record a delete cascade removed too); never for a write
//     that was rolled back. It runs on the committing thread, outside the writer lock, so a
//     handler must be quick (hand work to a queue) and pass on with e.Next(). Relation lists
//     shortened by a cascade are not reported as updates. With several nodes on one database, the
//     changes of the others arrive too, marked `remote`, on the thread that receives them: in the
//     server, only those that one of this node's realtime clients is subscribed to.
//   TerminateEvent: triggered once when the process ends (a command finished, or SIGINT/SIGTERM).
//     The host's handlers shut the HTTP server down and write pending log entries first; the
//     chain's last step closes the data files.
// Threads: an event belongs to the thread that triggers it.
#pragma once

#include <string>
#include <vector>

#include "ormund/core/hook.h"

namespace ormund::records {
enum class ChangeAction : int;  // records/store.h
class Record;
}  // namespace ormund::records
namespace ormund::http {
class Router;
class Server;
}  // namespace ormund::http

namespace ormund::core {

class App;

struct ServeEvent : HookEvent {
  ServeEvent(App& a, http::Router& r) : app(a), router(r) {}
  App& app;
  http::Router& router;
  // The HTTP server that will listen once the chain completes (null in tests without one).
  http::Server* server = nullptr;
  // Where the server will listen, and the TLS domains (empty without TLS).
  std::string address;
  std::vector<std::string> domains;
};

struct RecordEvent : HookEvent {
  RecordEvent(App& a, records::ChangeAction act, const records::Record& r)
      : app(a), action(act), record(r) {}
  App& app;
  records::ChangeAction action;
  const records::Record& record;  // the record as committed (as it was, for a delete)
  // The change was committed by another node sharing the database and is passed on here (its
  // record read back after the fact); handlers that tell other nodes skip it.
  bool remote = false;
};

struct TerminateEvent : HookEvent {
  explicit TerminateEvent(App& a) : app(a) {}
  App& app;
  bool isRestart = false;
};

}  // namespace ormund::core

// The realtime route: server-sent events of record changes.
//   GET  /api/realtime   opens a stream; its first event, "connect", carries {"clientId":"..."};
//                        then each change a subscription admits arrives as an event named after
//                        the topic with {"action":...,"record":{...}}; a comment line ":ping"
//                        keeps an idle stream open. The stream ends when the client goes, is
//                        dropped for not keeping up, or the server stops.
//   POST /api/realtime   {"clientId":"...","subscriptions":["links","links/<id>",...]} sets the
//                        client's topics for the caller's account: 204; 404 for an unknown
//                        client, 403 for another account's client, 400 for a bad topic or body.
// A stream is a suspended fiber between events: it holds no thread. The broker is stopped (every
// stream ended) when the app terminates, before the HTTP server shuts down.
// Callers: NewRouter, which also asks the returned broker whether a record change made on
// another node has anyone here to go to.
#pragma once

#include <memory>

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}
namespace ormund::realtime {
class Broker;
}

namespace ormund::apis {

std::shared_ptr<realtime::Broker> BindRealtimeApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

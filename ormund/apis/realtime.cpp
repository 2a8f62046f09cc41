#include "ormund/apis/realtime.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ormund/apis/realtime_access.h"
#include "ormund/auth/authenticate.h"
#include "ormund/core/app.h"
#include "ormund/core/events.h"
#include "ormund/fiber/sync.h"
#include "ormund/http/errors.h"
#include "ormund/http/router.h"
#include "ormund/realtime/broker.h"

namespace ormund::apis {

namespace {

// Wakes a stream's fiber when its client has something queued (or was closed). A fresh event is
// armed before each look at the queue, so a message queued in between is never slept through.
struct Wake {
  std::mutex mu;
  std::shared_ptr<fiber::Event> armed;  // guarded by mu
  std::shared_ptr<fiber::Event> Arm() {
    auto e = std::make_shared<fiber::Event>();
    std::lock_guard l(mu);
    armed = e;
    return e;
  }
  void Fire() {
    std::shared_ptr<fiber::Event> e;
    {
      std::lock_guard l(mu);
      e = armed;
    }
    if (e) e->Set();
  }
};

std::string sseText(const realtime::Message& m) {
  if (m.event.empty()) return ":ping\n\n";
  std::string out;
  out.reserve(m.event.size() + m.data.size() + 16);
  out += "event: ";
  out += m.event;
  out += "\ndata: ";
  out += m.data;  // compact JSON: a single line
  out += "\n\n";
  return out;
}

Error stream(realtime::Broker& broker, http::RequestEvent& ev) {
  auto client = broker.Register();
  auto wake = std::make_shared<Wake>();
  client->SetNotify([wake] { wake->Fire(); });
  struct Forget {
    realtime::Broker& broker;
    std::string id;
    ~Forget() { broker.Unregister(id); }
  } forget{broker, client->Id()};

  ev.ResponseHeaders().Set("Content-Type", "text/event-stream");
  ev.ResponseHeaders().Set("Cache-Control", "no-store");
  ev.ResponseHeaders().Set("X-Accel-Buffering", "no");
  if (Error err = ev.StartStream(200)) return err;
  for (;;) {
    auto armed = wake->Arm();
    std::string out;
    for (const auto& m : client->Drain()) out += sseText(m);
    if (!out.empty() && ev.StreamWrite(out)) return Error();  // the client has gone
    if (client->Closed() || ev.Cancelled()) return Error();
    // The broker pings an idle client, which wakes this; the time-out only bounds a lost wake.
    armed->WaitFor(std::chrono::seconds(60));
  }
}

Error subscribe(realtime::Broker& broker, http::RequestEvent& ev) {
  auto body = ev.ReadBody();
  if (!body.ok()) return body.error();
  nlohmann::json in = nlohmann::json::parse(*body, nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("clientId") || !in["clientId"].is_string()) {
    return http::NewBadRequestError("", R"({"clientId":{"code":"validation_required","message":"Cannot be blank."}})");
  }
  std::vector<std::string> topics;
  if (in.contains("subscriptions")) {
    const auto& subs = in["subscriptions"];
    if (!subs.is_array()) return http::NewBadRequestError();
    for (const auto& t : subs) {
      if (!t.is_string()) return http::NewBadRequestError();
      topics.push_back(t.get<std::string>());
    }
  }
  Error err = broker.Subscribe(in["clientId"].get<std::string>(), std::move(topics), auth::AuthRecord(ev));
  if (!err) return ev.NoContent(204);
  if (Is(err, realtime::ErrClientNotFound)) return http::NewNotFoundError("Missing or invalid client id.", err);
  if (Is(err, realtime::ErrAuthMismatch)) return http::NewForbiddenError("", err);
  return http::NewBadRequestError("", "{}", err);
}

}  // namespace

std::shared_ptr<realtime::Broker> BindRealtimeApi(core::App& app, http::Router& router) {
  auto broker = std::make_shared<realtime::Broker>(NewRealtimeAccess(app));
  broker->Start();
  std::weak_ptr<realtime::Broker> weak = broker;
  app.OnRecordChange().Bind([weak](core::RecordEvent& e) {
    if (auto b = weak.lock()) b->Publish(e.action, e.record);
    return e.Next();
  });
  // Before the server's own shutdown (priority -100): ended streams finish their requests, so the
  // server need not wait for them.
  app.OnTerminate().Bind([weak](core::TerminateEvent& e) {
    if (auto b = weak.lock()) b->Stop();
    return e.Next();
  }, -200);
  router.GET("/api/realtime", [broker](http::RequestEvent& ev) { return stream(*broker, ev); });
  router.POST("/api/realtime", [broker](http::RequestEvent& ev) { return subscribe(*broker, ev); });
  return broker;
}

}  // namespace ormund::apis

// Broker: the realtime clients and the delivery of record changes to them.
//   - Register() makes a client with a random id; its first message is the "connect" event with
//     data {"clientId":"<id>"}. Unregister(id) forgets it and its subscriptions (disconnect).
//   - Subscribe(id, topics, auth) replaces a client's subscriptions. A topic is a collection
//     ("links": every record of it, checked with its list rule) or one record ("links/<id>",
//     checked with its view rule); the collection is named by name (any case) or id. The first
//     call fixes the client's account; a later call from another account is refused.
//   - Publish(action, record) queues a change; the dispatcher (the broker's thread, or Flush())
//     asks the access check, once per account and topic kind, what each subscribed client may see
//     and queues to each the event named after the topic, with data
//     {"action":"create|update|delete","record":{...}}.
//   - Wants(collection, id) tells whether any subscription would reach a change of that record,
//     for callers that would have to fetch the record before publishing it.
//   - Bounds: a client whose queue holds `queueLimit` messages it has not taken is dropped
//     (closed and forgotten); a client with nothing sent for `pingInterval` gets a ping (an empty
//     message: the transport writes a comment line). Stop() closes every client.
// Threads: every method may be called from any thread. One mutex guards the client table and the
// pending changes; each client's queue has its own. Access checks run on the dispatching thread
// without any broker lock held; notify callbacks run on the thread that queued the message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ormund/records/store.h"
#include "ormund/util/error.h"
#include "ormund/util/mutex.h"

namespace ormund::realtime {

// The error of Subscribe for an id that no client has (never registered, dropped or gone).
inline const Error ErrClientNotFound = Error::New("realtime client not found");
// The error of Subscribe from an account other than the one that first subscribed.
inline const Error ErrAuthMismatch = Error::New("the realtime client belongs to another account");
// The error of Subscribe with a topic that is empty, too long, or one too many.
inline const Error ErrInvalidTopic = Error::New("invalid realtime subscription");

using AuthPtr = std::shared_ptr<const records::Record>;  // null: anonymous

// One message for the transport. An empty event is a keep-alive ping.
struct Message {
  std::string event;
  std::string data;
};

// What a client may see of a changed record: the record JSON as the client may read it, or
// nullopt when the collection's rule (list rule for a collection topic, view rule for a record
// topic) does not admit the client's account.
using AccessFunc = std::function<std::optional<std::string>(
    const AuthPtr& auth, bool viewRule, records::ChangeAction action, const records::Record& r)>;

struct Options {
  size_t queueLimit = 512;                       // messages not yet taken before a drop
  std::chrono::milliseconds pingInterval{25000};  // idle time before a ping
  size_t maxTopics = 1000;                       // subscriptions per client
};

class Client {
 public:
  const std::string& Id() const { return id_; }
  // Takes every queued message, oldest first.
  std::vector<Message> Drain();
  // True once the client was dropped, unregistered or the broker stopped: the transport ends
  // the stream (after writing what Drain still gives).
  bool Closed() const;
  // Called, from the queuing thread, whenever a message was queued or the client closed. Set it
  // right after Register, before subscribing.
  void SetNotify(std::function<void()> fn);
  // For a transport with a thread per stream, and tests: waits until a message is queued or the
  // client is closed (true), or the timeout passes (false).
  bool Wait(std::chrono::milliseconds timeout);

  explicit Client(std::string id) : id_(std::move(id)) {}

 private:
  friend class Broker;
  // Queues m; false when the queue is full (the caller drops the client).
  bool push(Message m, size_t limit);
  void close();

  const std::string id_;
  mutable ormund::Mutex mu_;
  ormund::CondVar cv_;
  std::vector<Message> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> notify_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastSent_ GUARDED_BY(mu_);
};

class Broker {
 public:
  explicit Broker(AccessFunc access, Options opts = {});
  ~Broker();  // Stop()
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::shared_ptr<Client> Register();
  std::shared_ptr<Client> Find(std::string_view id) const;
  void Unregister(std::string_view id);
  // Errors: ErrClientNotFound, ErrAuthMismatch, ErrInvalidTopic (nothing changed then).
  Error Subscribe(std::string_view id, std::vector<std::string> topics, AuthPtr auth);
  // The subscriptions of a client (empty when unknown).
  std::vector<std::string> Subscriptions(std::string_view id) const;

  // Whether some client is subscribed to a topic that a change of record recordId of c would
  // reach (before any access check): a caller that must fetch the record first (a change made by
  // another node) can skip one that no one here would be sent. A client that subscribes after
  // the answer does not see that change.
  bool Wants(const records::Collection& c, std::string_view recordId) const;
  // Queues a change for delivery (cheap: the record is copied, nothing is checked here).
  void Publish(records::ChangeAction action, const records::Record& r);
  // Delivers the queued changes on the caller's thread (tests, or when no thread runs).
  void Flush();
  // Pings the clients that have had nothing for the ping interval.
  void Sweep(std::chrono::steady_clock::time_point now);

  // Starts the thread that delivers changes as they come and sweeps every second.
  void Start();
  // Stops that thread and closes every client.
  void Stop();
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    std::vector<std::string> topics;
    AuthPtr auth;
    bool authSet = false;
  };
  struct Change {
    records::ChangeAction action;
    std::shared_ptr<const records::Record> record;
  };
  void deliver(const Change& c);
  void drop(const std::string& id);

  const AccessFunc access_;
  const Options opts_;
  mutable ormund::Mutex mu_;
  ormund::CondVar cv_;
  std::map<std::string, Entry, std::less<>> clients_ GUARDED_BY(mu_);
  std::vector<Change> pending_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::mutex flushMu_;                                 // one delivery at a time, in order
  std::thread thread_;
};

}  // namespace ormund::realtime

/*
 * Keeps the realtime client table and turns published record changes into queued messages per
 * client. Publish only copies the record into a pending list. The dispatcher thread started by
 * Start, or a Flush call, moves that list out and delivers each change: it matches the change
 * against every client's topics under the broker lock, then runs the access checks and queues
 * messages with no broker lock held. Each Client has its own lock and queue, and where both locks
 * are taken the broker's comes first. A client whose queue fills is dropped through Unregister,
 * which closes it.
 */
#include "ormund/realtime/broker.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/util/random.h"

namespace ormund::realtime {

namespace {

constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// ASCII-only folding: only A-Z are lowered, so names compare case-insensitively byte for byte.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A topic is a collection name or id, optionally followed by "/" and a record id. Only letters,
// digits, "_" and "-" are allowed, so that a topic is always safe as an event name.
bool validTopic(std::string_view t) {
  if (t.empty() || t.size() > 255) return false;
  int slashes = 0;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (c == '/') {
      ok = true;
      slashes++;
    }
    if (!ok) return false;
  }
  // At most one slash, and not at either end: "links/abc" passes, while "/abc", "links/" and
  // "a/b/c" do not.
  return slashes == 0 || (slashes == 1 && t.front() != '/' && t.back() != '/');
}

// Whether topic covers record recordId of collection c; viewRule tells which rule applies (a
// single-record topic).
bool matches(std::string_view topic, const records::Collection& c, std::string_view recordId, bool* viewRule) {
  auto slash = topic.find('/');
  std::string_view coll = topic.substr(0, slash);
  // The collection part must equal the id exactly or the name in any case; for topic "Links/abc"
  // and a collection named "links", the record id must then be exactly "abc".
  if (coll != c.id && !equalFold(coll, c.name)) return false;
  if (slash == std::string_view::npos) {
    *viewRule = false;
    return true;
  }
  *viewRule = true;
  return topic.substr(slash + 1) == recordId;
}

std::string_view actionName(records::ChangeAction a) {
  switch (a) {
    case records::ChangeAction::Create:
      return "create";
    case records::ChangeAction::Update:
      return "update";
    case records::ChangeAction::Delete:
      return "delete";
  }
  return "update";
}

// Identifies the account for Subscribe checks and for the access-check cache; anonymous is "", and
// the collection id prefix keeps equal record ids of different collections apart.
std::string authKey(const AuthPtr& auth) {
  if (!auth) return "";
  return auth->collection().id + "/" + auth->Id();
}

}  // namespace

// ---- Client

std::vector<Message> Client::Drain() {
  ormund::MutexLock l(mu_);
  std::vector<Message> out;
  out.swap(queue_);
  return out;
}

bool Client::Closed() const {
  ormund::MutexLock l(mu_);
  return closed_;
}

void Client::SetNotify(std::function<void()> fn) {
  ormund::MutexLock l(mu_);
  notify_ = std::move(fn);
}

// An absolute deadline keeps wakeups from extending the timeout; on timeout it still reports a
// message or close that arrived at the last moment.
bool Client::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ormund::MutexLock l(mu_);
  while (!closed_ && queue_.empty()) {
    if (!cv_.WaitUntil(mu_, deadline)) return closed_ || !queue_.empty();
  }
  return true;
}

bool Client::push(Message m, size_t limit) {
  std::function<void()> notify;
  {
    ormund::MutexLock l(mu_);
    // A closed client swallows the message and reports success, so the caller does not try to drop
    // it again.
    if (closed_) return true;
    if (queue_.size() >= limit) return false;
    queue_.push_back(std::move(m));
    // Every message, pings included, resets the idle clock that Sweep reads.
    lastSent_ = std::chrono::steady_clock::now();
    notify = notify_;
  }
  // The notify callback is copied and run outside the client's lock, so a callback that calls
  // Drain or Closed does not run under it.
  cv_.SignalAll();
  if (notify) notify();
  return true;
}

void Client::close() {
  std::function<void()> notify;
  {
    ormund::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    // Messages still queued are discarded on close.
    queue_.clear();
    notify = notify_;
  }
  cv_.SignalAll();
  if (notify) notify();
}

// ---- Broker

Broker::Broker(AccessFunc access, Options opts) : access_(std::move(access)), opts_(opts) {}

Broker::~Broker() { Stop(); }

std::shared_ptr<Client> Broker::Register() {
  std::shared_ptr<Client> client;
  {
    ormund::MutexLock l(mu_);
    std::string id;
    do {
      // 40 random characters; the loop retries on a clash with a registered id.
      id = RandomString(40, kIdAlphabet);
    } while (clients_.count(id));
    client = std::make_shared<Client>(id);
    {
      // Nobody else sees the client yet; its lock is taken all the same (broker, then client, as
      // Sweep does), which costs nothing and keeps every access to its fields under it.
      ormund::MutexLock cl(client->mu_);
      client->lastSent_ = std::chrono::steady_clock::now();
      // When registered during or after Stop, the client starts closed and is never entered in the
      // table.
      client->closed_ = stopping_;
    }
    if (stopping_) return client;
    clients_.emplace(id, Entry{client, {}, nullptr, false});
  }
  // The connect event is queued after the broker lock is released, like every push.
  client->push({"connect", "{\"clientId\":\"" + client->Id() + "\"}"}, opts_.queueLimit);
  return client;
}

std::shared_ptr<Client> Broker::Find(std::string_view id) const {
  ormund::MutexLock l(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.client;
}

void Broker::Unregister(std::string_view id) {
  std::shared_ptr<Client> client;
  {
    ormund::MutexLock l(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    client = std::move(it->second.client);
    clients_.erase(it);
  }
  client->close();
}

void Broker::drop(const std::string& id) { Unregister(id); }

Error Broker::Subscribe(std::string_view id, std::vector<std::string> topics, AuthPtr auth) {
  // All checks come before anything is changed, so an error leaves the subscriptions as they were;
  // sort then unique removes duplicate topics.
  if (topics.size() > opts_.maxTopics) return ErrInvalidTopic;
  for (const auto& t : topics) {
    if (!validTopic(t)) return ErrInvalidTopic;
  }
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  ormund::MutexLock l(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return ErrClientNotFound;
  Entry& e = it->second;
  // The first Subscribe fixes the account, even an anonymous one; a later call must give the same
  // authKey, and its auth object then replaces the stored one.
  if (e.authSet && authKey(e.auth) != authKey(auth)) return ErrAuthMismatch;
  e.auth = std::move(auth);
  e.authSet = true;
  e.topics = std::move(topics);
  return Error();
}

std::vector<std::string> Broker::Subscriptions(std::string_view id) const {
  ormund::MutexLock l(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? std::vector<std::string>{} : it->second.topics;
}

bool Broker::Wants(const records::Collection& c, std::string_view recordId) const {
  ormund::MutexLock l(mu_);
  for (const auto& [id, e] : clients_) {
    for (const auto& t : e.topics) {
      bool viewRule = false;
      if (matches(t, c, recordId, &viewRule)) return true;
    }
  }
  return false;
}

void Broker::Publish(records::ChangeAction action, const records::Record& r) {
  {
    ormund::MutexLock l(mu_);
    if (stopping_ || clients_.empty()) return;
    // With no registered clients nothing is queued, so such a change reaches no one.
    pending_.push_back({action, std::make_shared<const records::Record>(r)});
  }
  cv_.SignalAll();
}

void Broker::Flush() {
  // flushMu_ keeps two Flush calls, or Flush and the thread, from delivering batches out of order.
  std::lock_guard<std::mutex> order(flushMu_);
  std::vector<Change> batch;
  {
    ormund::MutexLock l(mu_);
    batch.swap(pending_);
  }
  for (const auto& c : batch) deliver(c);
}

void Broker::deliver(const Change& c) {
  struct Target {
    std::shared_ptr<Client> client;
    std::string topic;
    bool viewRule;
    AuthPtr auth;
  };
  std::vector<Target> targets;
  {
    ormund::MutexLock l(mu_);
    for (const auto& [id, e] : clients_) {
      for (const auto& t : e.topics) {
        bool viewRule = false;
        if (matches(t, c.record->collection(), c.record->Id(), &viewRule)) {
          // A client with several matching topics, such as "links" and "links/abc", gets one
          // message per topic.
          targets.push_back({e.client, t, viewRule, e.auth});
        }
      }
    }
  }
  if (targets.empty()) return;

  // One access check per account and rule: many anonymous clients cost one check.
  std::map<std::pair<std::string, bool>, std::optional<std::string>> seen;
  std::vector<std::string> dropped;
  for (const auto& t : targets) {
    auto key = std::make_pair(authKey(t.auth), t.viewRule);
    auto it = seen.find(key);
    // The access result, nullopt included, is cached per authKey and rule kind for this change
    // only.
    if (it == seen.end()) it = seen.emplace(key, access_(t.auth, t.viewRule, c.action, *c.record)).first;
    if (!it->second) continue;
    std::string data = "{\"action\":\"";
    data += actionName(c.action);
    data += "\",\"record\":";
    data += *it->second;
    data += '}';
    if (!t.client->push({t.topic, std::move(data)}, opts_.queueLimit)) dropped.push_back(t.client->Id());
  }
  // Full clients are dropped only after every target is served; drop takes the broker lock, which
  // is not held here.
  for (const auto& id : dropped) drop(id);
}

void Broker::Sweep(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Client>> idle;
  {
    ormund::MutexLock l(mu_);
    for (const auto& [id, e] : clients_) {
      ormund::MutexLock cl(e.client->mu_);
      // Broker lock, then client lock, the same order as Register.
      if (now - e.client->lastSent_ >= opts_.pingInterval) idle.push_back(e.client);
    }
  }
  for (const auto& c : idle) {
    // The ping is an empty Message and also resets lastSent_; a full queue drops the client here
    // as in deliver.
    if (!c->push({}, opts_.queueLimit)) drop(c->Id());
  }
}

void Broker::Start() {
  ormund::MutexLock l(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    auto nextSweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      {
        ormund::MutexLock l(mu_);
        // WaitUntil returning false means nextSweep has passed, which ends the wait so the sweep
        // below can run.
        while (!stopping_ && pending_.empty() && cv_.WaitUntil(mu_, nextSweep)) {
        }
        if (stopping_) break;
      }
      // After a timeout there may be nothing pending; Flush then delivers nothing.
      Flush();
      auto now = std::chrono::steady_clock::now();
      if (now >= nextSweep) {
        Sweep(now);
        nextSweep = now + std::chrono::seconds(1);
      }
    }
  });
}

void Broker::Stop() {
  std::map<std::string, Entry, std::less<>> all;
  {
    ormund::MutexLock l(mu_);
    stopping_ = true;
    // Clients are moved out under the lock and closed only after the thread is joined and the lock
    // is released; pending changes are discarded.
    all.swap(clients_);
    pending_.clear();
  }
  cv_.SignalAll();
  // When Stop runs on the dispatcher thread itself, the join is skipped, since a thread cannot
  // join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (auto& [id, e] : all) e.client->close();
}

size_t Broker::Size() const {
  ormund::MutexLock l(mu_);
  return clients_.size();
}

}  // namespace ormund::realtime

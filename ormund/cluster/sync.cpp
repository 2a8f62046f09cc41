/*
 * Keeps nodes that share one database in step over three notification channels: collection
 * changes, settings changes and record changes. StartSync returns a NoSync that does nothing when
 * the notifier is not shared. Otherwise it starts a PgSync and hooks it into the app: local record
 * changes and collection changes are queued, and the terminate event stops it. PgSync queues
 * outgoing messages under mu_, and a single sender thread publishes them, packing record changes
 * into batches. Incoming messages arrive on the notifier's callbacks and skip those from this
 * node. They then reload collections or settings, or fire record events marked remote, which are
 * never sent back out.
 */
#include "ormund/cluster/sync.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/db/notify.h"
#include "ormund/log/logger.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"
#include "ormund/util/random.h"

namespace ormund::cluster {

Sync::~Sync() = default;

namespace {

using Json = nlohmann::json;

constexpr char kCollections[] = "ormund_collections";
constexpr char kSettings[] = "ormund_settings";
constexpr char kRecords[] = "ormund_records";

// Below the notification limit with room for the envelope.
constexpr size_t kBatchBytes = 7000;

// The return after the switch covers values outside the enum's three cases.
const char* actionName(records::ChangeAction a) {
  switch (a) {
    case records::ChangeAction::Create: return "create";
    case records::ChangeAction::Update: return "update";
    case records::ChangeAction::Delete: return "delete";
  }
  return "update";
}

// Used when the notifier is not shared. NodeID is the empty id_, and every call does nothing.
class NoSync final : public Sync {
 public:
  const std::string& NodeID() const override { return id_; }
  void SettingsChanged() override {}
  RemoteRecordStats RemoteRecords() const override { return {}; }
  void Stop() override {}

 private:
  std::string id_;
};

class PgSync final : public Sync, public std::enable_shared_from_this<PgSync> {
 public:
  // Creates its own notifier, separate from the one StartSync used only to ask Shared(). The node
  // id is 12 random characters, new on each start.
  PgSync(core::App& app, SyncOptions opts)
      : app_(app), opts_(std::move(opts)), notifier_(db::NewNotifier(app.DataDB())),
        id_(RandomString(12)) {}
  ~PgSync() override { Stop(); }

  const std::string& NodeID() const override { return id_; }

  // Must run once the object is owned by a shared_ptr, since weak_from_this is empty before that.
  // The callbacks hold weak pointers, so a message arriving after destruction does nothing. All
  // handlers are registered before Start.
  Error start() {
    auto self = weak_from_this();
    notifier_->Listen(kCollections, [self](std::string_view p) {
      if (auto s = self.lock()) s->onCollections(p);
    });
    notifier_->Listen(kSettings, [self](std::string_view p) {
      if (auto s = self.lock()) s->onSettings(p);
    });
    notifier_->Listen(kRecords, [self](std::string_view p) {
      if (auto s = self.lock()) s->onRecords(p);
    });
    notifier_->OnResync([self] {
      if (auto s = self.lock()) s->resync();
    });
    if (Error e = notifier_->Start()) return e;
    // What changed between this node's first load and its LISTEN was announced to no one here:
    // e.g. the collections of migrations that another node, starting at the same time, applied
    // while this one waited for the schema lock.
    resync();
    // The thread uses this directly; Stop, which the destructor also calls, joins it before the
    // members go away.
    sender_ = std::thread([this] { sendLoop(); });
    return Error();
  }

  // The payload is only the sender's id; receivers reload everything rather than applying a
  // difference.
  void SettingsChanged() override { enqueue(kSettings, id_); }
  RemoteRecordStats RemoteRecords() const override {
    return {received_.load(), readBack_.load(), skipped_.load()};
  }
  void CollectionsChanged() { enqueue(kCollections, id_); }

  void RecordChanged(records::ChangeAction action, const records::Record& r) {
    // Short keys keep the batches small: a for action, c for collection id, id for record id.
    // Receivers read creates and updates back from the store.
    Json ev{{"a", actionName(action)}, {"c", r.collection().id}, {"id", r.Id()}};
    if (action == records::ChangeAction::Delete) {
      // Gone from the store: the others get what a client could have seen of it, when it fits.
      std::string record = r.ToJSON(false);
      // A deleted record cannot be read back, so its fields travel with the event when the text is
      // under 6800 bytes (kBatchBytes less 200). Larger records travel with their id alone.
      if (record.size() < kBatchBytes - 200) ev["r"] = std::move(record);
    }
    std::lock_guard<std::mutex> l(mu_);
    // Once Stop has begun, new changes are dropped.
    if (stopping_) return;
    records_.push_back(std::move(ev));
    cv_.notify_one();
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      // A second call returns at once. The sender drains what was queued before it exits, and only
      // then is the notifier stopped.
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_one();
    }
    if (sender_.joinable()) sender_.join();
    notifier_->Stop();
  }

 private:
  void enqueue(const char* channel, std::string payload) {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    others_.emplace_back(channel, std::move(payload));
    cv_.notify_one();
  }

  // Sends what is queued: the plain messages one by one, the record changes packed into as few
  // messages as fit.
  void sendLoop() {
    for (;;) {
      std::deque<std::pair<std::string, std::string>> others;
      std::deque<Json> recs;
      bool stop;
      {
        std::unique_lock<std::mutex> l(mu_);
        // Wakes on stop or on any queued item. Both queues are swapped out so that publishing runs
        // without holding the lock.
        cv_.wait(l, [&] { return stopping_ || !others_.empty() || !records_.empty(); });
        others.swap(others_);
        recs.swap(records_);
        stop = stopping_;
      }
      for (const auto& [channel, payload] : others) send(channel, payload);
      while (!recs.empty()) {
        Json batch = Json::array();
        size_t size = 0;
        while (!recs.empty()) {
          std::string one = recs.front().dump();
          // Each item counts its own length plus one for the separating comma. The first item of a
          // batch is always taken, even when it is larger than the limit, so the loop always makes
          // progress. With 3000-byte items, 3001 + 3001 = 6002 fits, but a third would reach 9003,
          // so it starts the next batch.
          if (!batch.empty() && size + one.size() + 1 > kBatchBytes) break;
          size += one.size() + 1;
          batch.push_back(std::move(recs.front()));
          recs.pop_front();
        }
        // The envelope carries the sender's id as n, so receivers can skip their own batches.
        send(kRecords, Json{{"n", id_}, {"e", std::move(batch)}}.dump());
      }
      // Stop is checked only after the swapped items were sent, so everything queued before Stop
      // goes out.
      if (stop) return;
    }
  }

  void send(const std::string& channel, const std::string& payload) {
    // A failed publish is logged and the message dropped; it is not retried.
    if (Error e = notifier_->Publish(channel, payload)) {
      app_.Logger().Warn("Failed to notify the other nodes", {{"channel", channel}, {"error", e.Text()}});
    }
  }

  void onCollections(std::string_view from) {
    if (from == id_) return;
    if (Error e = app_.Records().ReloadCollections()) {
      app_.Logger().Error("Failed to reload the collections changed by another node", {{"error", e.Text()}});
    }
  }

  void onSettings(std::string_view from) {
    // resync passes an empty sender to force a reload; without a reload callback, settings
    // messages are ignored.
    if (from == id_ || !opts_.reloadSettings) return;
    if (Error e = opts_.reloadSettings()) {
      app_.Logger().Error("Failed to reload the settings changed by another node", {{"error", e.Text()}});
    }
  }

  void onRecords(std::string_view payload) {
    // Parsing does not throw; malformed payloads, this node's own batches and envelopes without an
    // e array are dropped.
    Json msg = Json::parse(payload, nullptr, false);
    if (!msg.is_object() || msg.value("n", "") == id_ || !msg["e"].is_array()) return;
    for (const Json& ev : msg["e"]) {
      if (!ev.is_object()) continue;
      const std::string action = ev.value("a", "");
      const std::string collection = ev.value("c", "");
      const std::string id = ev.value("id", "");
      // received counts every object event, including those skipped below.
      ++received_;
      auto col = app_.Records().FindCachedCollection(collection);
      if (!col.ok()) continue;  // not known here (yet): nothing here can be subscribed to it
      // Events the filter does not want are counted in skipped and neither rebuilt nor read back.
      if (opts_.wantsRecord && !opts_.wantsRecord(**col, id)) {
        ++skipped_;
        continue;
      }
      if (action == "delete") {
        records::Record r(*col);
        // Without fields, or with unparsable ones, only the id is set; id is set last so it wins
        // over a carried id.
        auto fields = json::Parse(ev.value("r", "{}"));
        if (fields.ok() && fields->is_object()) {
          for (const auto& [name, value] : fields->items()) r.Set(name, value);
        }
        r.Set("id", id);
        trigger(records::ChangeAction::Delete, r);
        continue;
      }
      // The record as it is now (a later change may have overtaken this one: the newer state
      // is what the clients would see next anyway).
      ++readBack_;
      auto r = app_.Records().FindRecordById((*col)->id, id);
      if (!r.ok()) continue;  // deleted meanwhile: its delete follows
      // Any action other than "create" or "delete" fires as an update.
      trigger(action == "create" ? records::ChangeAction::Create : records::ChangeAction::Update, *r);
    }
  }

  void trigger(records::ChangeAction action, const records::Record& r) {
    core::RecordEvent e(app_, action, r);
    // remote marks the event so the hook bound in StartSync does not publish it again, which would
    // echo it between nodes.
    e.remote = true;
    (void)app_.OnRecordChange().Trigger(e);
  }

  void resync() {
    onCollections("");
    onSettings("");
  }

  core::App& app_;
  const SyncOptions opts_;
  std::unique_ptr<db::Notifier> notifier_;
  const std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> others_;  // guarded by mu_
  std::deque<Json> records_;                                // guarded by mu_
  bool stopping_ = false;                                   // guarded by mu_
  std::thread sender_;
  std::atomic<uint64_t> received_{0}, readBack_{0}, skipped_{0};
};

}  // namespace

Result<std::shared_ptr<Sync>> StartSync(core::App& app, SyncOptions options) {
  auto notifier = db::NewNotifier(app.DataDB());
  // This notifier serves only to ask whether the database is shared; PgSync creates its own.
  if (!notifier->Shared()) return std::shared_ptr<Sync>(std::make_shared<NoSync>());
  auto sync = std::make_shared<PgSync>(app, std::move(options));
  if (Error e = sync->start()) return e;
  std::weak_ptr<PgSync> weak = sync;
  // The hook always passes the event on, and it calls PgSync only for local changes and only while
  // PgSync is alive.
  app.OnRecordChange().Bind([weak](core::RecordEvent& e) {
    if (!e.remote) {
      if (auto s = weak.lock()) s->RecordChanged(e.action, e.record);
    }
    return e.Next();
  }, 0, "ormund_cluster_records");
  app.Records().SetOnCollectionsChanged([weak] {
    if (auto s = weak.lock()) s->CollectionsChanged();
  });
  // Before the data files close (the chain's last step): nothing is received or sent after.
  app.OnTerminate().Bind([sync](core::TerminateEvent& e) {
    sync->Stop();
    return e.Next();
  }, 0, "ormund_cluster_stop");
  return std::shared_ptr<Sync>(sync);
}

}  // namespace ormund::cluster

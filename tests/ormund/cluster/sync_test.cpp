// Two Apps on one PostgreSQL database stand for two nodes: what one changes reaches the other
// within a second.
#include "ormund/cluster/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ormund/core/app.h"
#include "ormund/realtime/broker.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "tests/testing/matchers.h"
#include "tests/testing/postgres.h"
#include "tests/testing/temp_dir.h"

namespace ormund::cluster {
namespace {

using testing_util::IsOk;
using testing_util::PostgresTestDb;
using namespace std::chrono_literals;

constexpr const char* kNotes = R"json({
  "id": "hxc_notes0000001", "name": "notes", "type": "base", "system": false, "indexes": [],
  "listRule": "", "viewRule": "", "createRule": "", "updateRule": "", "deleteRule": "",
  "fields": [
    {"autogeneratePattern":"[a-z0-9]{15}","hidden":false,"id":"text3208210256","max":15,"min":15,"name":"id","pattern":"^[a-z0-9]+$","presentable":false,"primaryKey":true,"required":true,"system":true,"type":"text"},
    {"autogeneratePattern":"","hidden":false,"id":"text1","max":0,"min":0,"name":"body","pattern":"","presentable":false,"primaryKey":false,"required":false,"system":false,"type":"text"}
  ]})json";

// Polls cond for up to d.
template <class F>
bool eventually(F cond, std::chrono::milliseconds d = 1000ms) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Seen {
  std::string action, id, body;
  bool remote;
};

class SyncTest : public ::testing::Test {
 protected:
  struct Node {
    std::unique_ptr<core::App> app;
    // Bound as the server binds it: fed by the record-change hook, asked by the Sync.
    std::shared_ptr<realtime::Broker> broker;
    std::shared_ptr<Sync> sync;
    std::atomic<int> settingsReloads{0};
    std::mutex mu;
    std::vector<Seen> seen;
    std::vector<Seen> events() {
      std::lock_guard<std::mutex> l(mu);
      return seen;
    }
  };

  void SetUp() override {
    if (PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << PostgresTestDb::kSkipMessage;
    pg_ = std::make_unique<PostgresTestDb>();
    ASSERT_EQ(pg_->error(), "");
    start(a_, "a");
    start(b_, "b");
  }
  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      if (n->sync) n->sync->Stop();
      if (n->broker) n->broker->Stop();
      if (n->app) n->app->ResetBootstrapState();
    }
  }

  void start(Node& n, const std::string& name) {
    core::AppConfig c;
    c.dataDir = dir_.Join(name);
    c.databaseUrl = pg_->url();
    n.app = std::make_unique<core::App>(c);
    ASSERT_THAT(n.app->Bootstrap(), IsOk());
    n.app->OnRecordChange().Bind([&n](core::RecordEvent& e) {
      const char* names[] = {"create", "update", "delete"};
      std::lock_guard<std::mutex> l(n.mu);
      n.seen.push_back({names[static_cast<int>(e.action)], e.record.Id(), e.record.GetString("body"), e.remote});
      return e.Next();
    });
    // Every client may see every record; the record JSON is its body.
    n.broker = std::make_shared<realtime::Broker>(
        [](const realtime::AuthPtr&, bool, records::ChangeAction, const records::Record& r) {
          return std::optional<std::string>("\"" + r.GetString("body") + "\"");
        });
    n.broker->Start();
    n.app->OnRecordChange().Bind([b = n.broker](core::RecordEvent& e) {
      b->Publish(e.action, e.record);
      return e.Next();
    });
    SyncOptions opts;
    opts.reloadSettings = [&n] {
      ++n.settingsReloads;
      return Error();
    };
    opts.wantsRecord = [b = n.broker](const records::Collection& c, std::string_view id) { return b->Wants(c, id); };
    auto s = StartSync(*n.app, std::move(opts));
    ASSERT_THAT(s, IsOk());
    n.sync = *s;
  }

  // Makes the notes collection through A and waits until B knows it.
  void notesMadeOnA() {
    auto c = records::Collection::FromJSON(kNotes);
    ASSERT_THAT(c, IsOk());
    ASSERT_THAT(a_.app->Records().SaveCollection(*c), IsOk());
    ASSERT_TRUE(eventually([&] { return b_.app->Records().FindCachedCollection("notes").ok(); }));
  }

  testing_util::TempDir dir_;
  std::unique_ptr<PostgresTestDb> pg_;
  Node a_, b_;
};

TEST_F(SyncTest, ACollectionMadeOnOneNodeIsUsableOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(notesMadeOnA());
  auto r = b_.app->Records().NewRecord("notes");
  ASSERT_THAT(r, IsOk());
  r->SetText("body", "from b");
  EXPECT_THAT(b_.app->Records().SaveRecord(*r), IsOk());

  auto stored = a_.app->Records().FindCollection("notes");
  ASSERT_THAT(stored, IsOk());
  ASSERT_THAT(a_.app->Records().DeleteCollection(*stored), IsOk());
  EXPECT_TRUE(eventually([&] { return !b_.app->Records().FindCachedCollection("notes").ok(); }));
}

TEST_F(SyncTest, RecordChangesReachTheOtherNodeOnceAndGoNoFurther) {
  ASSERT_NO_FATAL_FAILURE(notesMadeOnA());

  // Someone on B listens to the collection: B hears of every change.
  auto client = b_.broker->Register();
  ASSERT_THAT(b_.broker->Subscribe(client->Id(), {"notes"}, nullptr), IsOk());

  // Each step is awaited: a created or updated record is read back when its message arrives
  // (one deleted meanwhile is skipped: its delete follows).
  auto r = a_.app->Records().NewRecord("notes");
  ASSERT_THAT(r, IsOk());
  r->SetText("body", "one");
  ASSERT_THAT(a_.app->Records().SaveRecord(*r), IsOk());
  ASSERT_TRUE(eventually([&] { return b_.events().size() >= 1; }));
  r->SetText("body", "two");
  ASSERT_THAT(a_.app->Records().SaveRecord(*r), IsOk());
  ASSERT_TRUE(eventually([&] { return b_.events().size() >= 2; }));
  ASSERT_THAT(a_.app->Records().DeleteRecord(*r), IsOk());
  ASSERT_TRUE(eventually([&] { return b_.events().size() >= 3; }));
  std::this_thread::sleep_for(200ms);  // nothing more follows, on either node
  auto got = b_.events();
  ASSERT_EQ(got.size(), 3u);
  const char* actions[] = {"create", "update", "delete"};
  const char* bodies[] = {"one", "two", "two"};  // the delete carries the record as it was
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].action, actions[i]);
    EXPECT_EQ(got[i].body, bodies[i]);
    EXPECT_EQ(got[i].id, r->Id());
    EXPECT_TRUE(got[i].remote);
  }
  auto own = a_.events();
  ASSERT_EQ(own.size(), 3u);
  for (const auto& e : own) EXPECT_FALSE(e.remote);
  // The client hears of each change as the record was then.
  std::vector<std::string> data;
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : client->Drain()) {
      if (m.event == "notes") data.push_back(m.data);
    }
    return data.size() >= 3;
  }));
  EXPECT_EQ(data, (std::vector<std::string>{R"({"action":"create","record":"one"})",
                                            R"({"action":"update","record":"two"})",
                                            R"({"action":"delete","record":"two"})"}));
}

TEST_F(SyncTest, ARemoteRecordChangeIsReadBackOnlyWhenAClientHereCouldReceiveIt) {
  ASSERT_NO_FATAL_FAILURE(notesMadeOnA());
  auto watched = a_.app->Records().NewRecord("notes");
  ASSERT_THAT(watched, IsOk());
  watched->SetText("body", "watched");
  ASSERT_THAT(a_.app->Records().SaveRecord(*watched), IsOk());
  ASSERT_TRUE(eventually([&] { return b_.sync->RemoteRecords().received == 1; }));

  // Each row: B's one client subscribes to topics, then A creates kBurst records and updates the
  // watched one; B must read back (and send its client) exactly what a topic reaches.
  constexpr int kBurst = 20;
  struct Case {
    const char* name;
    std::vector<std::string> topics;  // none: no client at all
    uint64_t readBack;
  } cases[] = {
      {"no client", {}, 0},
      {"another collection", {"others"}, 0},
      {"the watched record", {"notes/" + watched->Id()}, 1},
      {"the collection by name in another case", {"NOTES"}, kBurst + 1},
      {"the collection by id", {"hxc_notes0000001"}, kBurst + 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::shared_ptr<realtime::Client> client;
    if (!cs.topics.empty()) {
      client = b_.broker->Register();
      ASSERT_THAT(b_.broker->Subscribe(client->Id(), cs.topics, nullptr), IsOk());
      client->Drain();  // the connect event
    }
    const RemoteRecordStats before = b_.sync->RemoteRecords();
    for (int i = 0; i < kBurst; ++i) {
      auto r = a_.app->Records().NewRecord("notes");
      ASSERT_THAT(r, IsOk());
      r->SetText("body", "burst");
      ASSERT_THAT(a_.app->Records().SaveRecord(*r), IsOk());
    }
    watched->SetText("body", cs.name);
    ASSERT_THAT(a_.app->Records().SaveRecord(*watched), IsOk());

    const uint64_t total = kBurst + 1;
    ASSERT_TRUE(eventually([&] {
      auto now = b_.sync->RemoteRecords();
      return now.readBack + now.skipped - before.readBack - before.skipped == total;
    }, 5000ms));
    const RemoteRecordStats after = b_.sync->RemoteRecords();
    EXPECT_EQ(after.received - before.received, total);
    EXPECT_EQ(after.readBack - before.readBack, cs.readBack);
    EXPECT_EQ(after.skipped - before.skipped, total - cs.readBack);
    if (client) {
      // Every change read back reaches the client, as it did before anything was skipped.
      std::vector<realtime::Message> got;
      EXPECT_TRUE(eventually([&] {
        for (auto& m : client->Drain()) got.push_back(std::move(m));
        return got.size() >= cs.readBack;
      }));
      EXPECT_EQ(got.size(), cs.readBack);
      if (!got.empty()) {
        EXPECT_EQ(got.back().data, "{\"action\":\"update\",\"record\":\"" + std::string(cs.name) + "\"}");
      }
      b_.broker->Unregister(client->Id());
    }
  }
}

TEST_F(SyncTest, SettingsAndAReconnectReloadTheOtherNode) {
  // Each node reloads once as it starts listening (what changed before was announced to no one).
  EXPECT_EQ(a_.settingsReloads.load(), 1);
  EXPECT_EQ(b_.settingsReloads.load(), 1);
  a_.sync->SettingsChanged();
  EXPECT_TRUE(eventually([&] { return b_.settingsReloads.load() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a_.settingsReloads.load(), 1) << "a node skips its own messages";

  // B's listener loses its connection: once back it reloads, whatever it missed meanwhile.
  ASSERT_EQ(PostgresTestDb::AdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                      "application_name = 'ormund-listen' AND datname = '" +
                                      pg_->name() + "'"),
            "");
  EXPECT_TRUE(eventually([&] { return b_.settingsReloads.load() >= 3; }, 5000ms));
}

}  // namespace
}  // namespace ormund::cluster

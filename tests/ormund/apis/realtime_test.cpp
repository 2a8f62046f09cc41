// Record-change events of the App and the realtime broker with the records API's access rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ormund/apis/realtime_access.h"
#include "ormund/db/database.h"
#include "ormund/realtime/broker.h"
#include "tests/ormund/apis/fixture.h"

namespace ormund::apis::testing {
namespace {

using records::ChangeAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_util::IsOk;

// Records each record change the app reports, in order, as "action collection status"; a
// collection without a status field leaves the last part empty.
class RecordEventsTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // After a skip or a fatal failure in the base SetUp the app may not exist, so nothing is
    // bound.
    if (IsSkipped() || HasFatalFailure()) return;
    app_->OnRecordChange().Bind([this](core::RecordEvent& e) {
      const char* a = e.action == ChangeAction::Create ? "create" : e.action == ChangeAction::Update ? "update" : "delete";
      seen_.push_back(std::string(a) + " " + e.record.collection().name + " " + e.record.GetString("status"));
      // Next() passes the event on to any other handlers.
      return e.Next();
    });
  }
  // An unsaved links record; a status outside the select's values is accepted here and refused
  // only at save.
  records::Record newLink(const std::string& status) {
    auto r = app_->Records().NewRecord("links");
    EXPECT_TRUE(r.ok());
    r->SetText("initial_url", "https://example.com/");
    r->SetText("status", status);
    return std::move(*r);
  }
  std::vector<std::string> seen_;
};

TEST_F(RecordEventsTest, CreateUpdateAndDeleteAfterTheirCommit) {
  auto link = newLink("pending");
  ASSERT_THAT(app_->Records().SaveRecord(link), IsOk());
  link.SetText("status", "completed");
  ASSERT_THAT(app_->Records().SaveRecord(link), IsOk());
  auto file = app_->Records().NewRecord("fetched_files");
  ASSERT_TRUE(file.ok());
  file->SetText("link", link.Id());
  ASSERT_THAT(app_->Records().SaveRecord(*file), IsOk());
  // Drops the events of the setup so only the deletion's remain.
  seen_.clear();
  // The cascade reports the fetched file too, as it was.
  ASSERT_THAT(app_->Records().DeleteRecord(link), IsOk());
  // fetched_files has no status, hence the trailing space; the link is reported before the file
  // the cascade removed.
  EXPECT_THAT(seen_, ElementsAre("delete links completed", "delete fetched_files "));
}

TEST_F(RecordEventsTest, NothingBeforeTheOutermostCommitAndNothingForARollback) {
  auto& store = app_->Records();
  // Two saves, the second through a nested transaction; both are reported only once the outer
  // transaction commits, in save order.
  ASSERT_THAT(app_->DataDB().Write([&](db::Tx& tx) -> Error {
    auto a = newLink("pending");
    if (Error e = store.SaveRecord(a, &tx)) return e;
    auto b = newLink("processing");
    if (Error e = tx.Nested([&](db::Tx& inner) { return store.SaveRecord(b, &inner); })) return e;
    EXPECT_THAT(seen_, IsEmpty());  // still inside the transaction
    return Error();
  }),
              IsOk());
  EXPECT_THAT(seen_, ElementsAre("create links pending", "create links processing"));

  seen_.clear();
  // A Write whose lambda returns an error rolls back, and the link saved inside it is never
  // reported.
  Error failed = app_->DataDB().Write([&](db::Tx& tx) -> Error {
    auto a = newLink("failed");
    if (Error e = store.SaveRecord(a, &tx)) return e;
    return Error::New("changed my mind");
  });
  EXPECT_TRUE(failed);
  // A savepoint rolled back inside a committed transaction reports nothing of its own.
  ASSERT_THAT(app_->DataDB().Write([&](db::Tx& tx) -> Error {
    (void)tx.Nested([&](db::Tx& inner) -> Error {
      auto a = newLink("failed");
      if (Error e = store.SaveRecord(a, &inner)) return e;
      return Error::New("undo");
    });
    return Error();
  }),
              IsOk());
  // A save that fails its checks reports nothing.
  auto bad = newLink("no-such-status");
  // Refused because no-such-status is not among the select's four values; seen_ still empty here
  // covers this case and the two rollbacks above.
  EXPECT_TRUE(store.SaveRecord(bad));
  EXPECT_THAT(seen_, IsEmpty());
}

// Sends every record change to a broker whose access checks are the records API's rules.
class RealtimeAccessTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    broker_ = std::make_unique<realtime::Broker>(NewRealtimeAccess(*app_));
    app_->OnRecordChange().Bind([this](core::RecordEvent& e) {
      broker_->Publish(e.action, e.record);
      return e.Next();
    });
  }
  void TearDown() override {
    // The broker goes before the app is torn down, as the bound handler calls it on every change.
    broker_.reset();
    ApiFixture::TearDown();
  }
  std::shared_ptr<realtime::Client> client(std::vector<std::string> topics, realtime::AuthPtr auth) {
    auto c = broker_->Register();
    // Drops whatever registration queued, so later reads hold only record events.
    c->Drain();
    EXPECT_THAT(broker_->Subscribe(c->Id(), std::move(topics), std::move(auth)), IsOk());
    return c;
  }
  static std::vector<std::string> events(realtime::Client& c) {
    std::vector<std::string> out;
    for (const auto& m : c.Drain()) out.push_back(m.event);
    return out;
  }
  std::unique_ptr<realtime::Broker> broker_;
};

TEST_F(RealtimeAccessTest, EachClientHearsOnlyWhatItsRulesLetItSee) {
  // A superuser account as auth; nullptr below makes a client anonymous.
  auto superuser = std::make_shared<const records::Record>(CreateAccount("_superusers", "root@example.com", "password123"));
  auto anon = client({"fetcher_router", "links"}, nullptr);
  auto admin = client({"fetcher_router"}, superuser);

  auto route = app_->Records().NewRecord("fetcher_router");
  ASSERT_TRUE(route.ok());
  route->SetText("domain", "*");
  route->SetText("fetcher", "direct_access");
  ASSERT_THAT(app_->Records().SaveRecord(*route), IsOk());
  auto link = app_->Records().NewRecord("links");
  ASSERT_TRUE(link.ok());
  link->SetText("initial_url", "https://example.com/");
  ASSERT_THAT(app_->Records().SaveRecord(*link), IsOk());
  ASSERT_THAT(app_->Records().DeleteRecord(*route), IsOk());
  // Flushed so all three changes have reached the client queues before they are read.
  broker_->Flush();

  // The anonymous client hears the link but neither change to the route, whose null rules admit
  // only superusers; the admin, subscribed to fetcher_router alone, hears its create and delete
  // and nothing of the link.
  EXPECT_THAT(events(*anon), ElementsAre("links"));
  auto msgs = admin->Drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].event, "fetcher_router");
  EXPECT_THAT(msgs[0].data, HasSubstr(R"("action":"create","record":{"collectionId":"hxc_1691694954")"));
  EXPECT_THAT(msgs[1].data, HasSubstr(R"("action":"delete")"));
}

TEST_F(RealtimeAccessTest, FilterRulesAreEvaluatedForEachAccount) {
  // users: each account may list and view only itself; hidden fields never leave the server.
  auto alice = std::make_shared<const records::Record>(CreateAccount("users", "alice@example.com", "password123"));
  auto bob = std::make_shared<const records::Record>(CreateAccount("users", "bob@example.com", "password123"));
  auto aliceClient = client({"users"}, alice);
  // Subscribes to one record's topic, collection/id, with another account's auth.
  auto bobOnAlice = client({"users/" + alice->Id()}, bob);
  auto anon = client({"users"}, nullptr);

  auto a = app_->Records().FindRecordById("users", alice->Id());
  ASSERT_TRUE(a.ok());
  a->SetText("name", "Alice");
  ASSERT_THAT(app_->Records().SaveRecord(*a), IsOk());
  auto b = app_->Records().FindRecordById("users", bob->Id());
  ASSERT_TRUE(b.ok());
  b->SetText("name", "Bob");
  ASSERT_THAT(app_->Records().SaveRecord(*b), IsOk());
  broker_->Flush();

  auto msgs = aliceClient->Drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0].data, HasSubstr(R"("action":"update")"));
  // Alice hears only her own update, not Bob's; the hidden tokenKey and password fields are
  // stripped from the payload.
  EXPECT_THAT(msgs[0].data, HasSubstr(alice->Id()));
  EXPECT_THAT(msgs[0].data, Not(HasSubstr("tokenKey")));
  EXPECT_THAT(msgs[0].data, Not(HasSubstr("password")));
  EXPECT_THAT(events(*bobOnAlice), IsEmpty());
  EXPECT_THAT(events(*anon), IsEmpty());
}

}  // namespace
}  // namespace ormund::apis::testing

namespace ormund::apis::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The route over HTTP: a stream, its subscription, the events it then carries.
class RealtimeRouteTest : public ApiFixture {
 protected:
  // Reads the stream until it holds `marker` (or 3 s pass), returning everything read so far.
  std::string readUntil(http_test::Conn& c, std::string_view marker) {
    // seen_ keeps growing across calls, so each return holds the stream from its first byte,
    // headers included.
    seen_ += c.ReadUntil(marker, 3000);
    return seen_;
  }
  std::string seen_;
};

TEST_F(RealtimeRouteTest, StreamsTheChangesItsRulesAdmit) {
  http_test::Conn sse(server_->port());
  ASSERT_TRUE(sse.Send("GET /api/realtime HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The connect event's data is a JSON object holding one string, so a quote, a brace and the
  // blank line end it.
  std::string got = readUntil(sse, "\"}\n\n");
  EXPECT_THAT(got, HasSubstr("Content-Type: text/event-stream\r\n"));
  size_t at = got.find("event: connect\ndata: {\"clientId\":\"");
  ASSERT_NE(at, std::string::npos) << got;
  // 34 is the length of the prefix searched for: "event: connect\n" is 15, "data: " is 6 and
  // {"clientId":" is 13; the id runs from there to the next quote.
  std::string id = got.substr(at + 34, got.find('"', at + 34) - (at + 34));

  // An unknown client id gives 404, an empty topic 400 and a valid subscription 204.
  EXPECT_EQ(Do("POST", "/api/realtime", R"({"clientId":"nope","subscriptions":["links"]})").status, 404);
  EXPECT_EQ(Do("POST", "/api/realtime", R"({"clientId":")" + id + R"(","subscriptions":[""]})").status, 400);
  ASSERT_EQ(Do("POST", "/api/realtime", R"({"clientId":")" + id + R"(","subscriptions":["links","fetcher_router"]})").status, 204);
  // Once subscribed anonymously, the client is not another account's to take over.
  EXPECT_EQ(Do("POST", "/api/realtime", R"({"clientId":")" + id + R"(","subscriptions":["links"]})", SuperuserToken()).status, 403);

  // A route (superusers only) is not shown to this anonymous client; a link is.
  ASSERT_EQ(Do("POST", "/api/collections/fetcher_router/records", R"({"domain":"*","fetcher":"direct_access"})",
               SuperuserToken()).status, 200);
  // Posted without a token, which the empty create rule of links allows.
  ASSERT_EQ(Do("POST", "/api/collections/links/records", R"({"initial_url":"https://example.com/"})").status, 200);
  // A record event's data ends as the record object and the event object close together, hence
  // "}}" before the blank line.
  got = readUntil(sse, "}}\n\n");
  EXPECT_THAT(got, HasSubstr("event: links\ndata: {\"action\":\"create\",\"record\":{"));
  EXPECT_THAT(got, HasSubstr("https://example.com/"));
  EXPECT_THAT(got, Not(HasSubstr("event: fetcher_router")));
}

}  // namespace
}  // namespace ormund::apis::testing

namespace ormund::apis::testing {
namespace {

using ::testing::HasSubstr;

// Two servers on one PostgreSQL database: a client streaming from one hears of what is written
// through the other, as the host wires its realtime route to the other nodes' record changes.
class RealtimeNodesTest : public ApiFixture {
 protected:
  // Always PostgreSQL, since both nodes must share one database; without it the base SetUp skips
  // the test.
  db::Engine engine() const override { return db::Engine::Postgres; }
  void SetUp() override {
    ApiFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core::AppConfig cfg;
    // Node B shares node A's database URL but has its own data directory; it only bootstraps, as
    // node A has already run the system migrations and saved the collections there.
    cfg.dataDir = dir_.Join("node_b");
    cfg.databaseUrl = data_->Url();
    cfg.dataMaxOpen = 8;
    nodeB_ = std::make_unique<core::App>(cfg);
    ASSERT_THAT(nodeB_->Bootstrap(), IsOk());
    auto r = NewRouter(*nodeB_, RouterOptions{});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    routerB_ = std::move(*r);
    ASSERT_THAT(routerB_->Build(), IsOk());
    serverB_ = std::make_unique<http_test::TestServer>(*routerB_);
  }
  void TearDown() override {
    // As at the process's end: the streams close and the nodes stop listening to each other
    // before their data closes.
    if (nodeB_) {
      // Node B is terminated first, then its server, router and app are freed; node A follows in
      // the base TearDown.
      core::TerminateEvent e(*nodeB_);
      (void)nodeB_->OnTerminate().Trigger(e);
    }
    serverB_.reset();
    routerB_.reset();
    nodeB_.reset();
    ApiFixture::TearDown();
  }
  std::unique_ptr<core::App> nodeB_;
  std::unique_ptr<http::Router> routerB_;
  std::unique_ptr<http_test::TestServer> serverB_;
};

TEST_F(RealtimeNodesTest, AClientOnOneNodeHearsOfARecordWrittenThroughAnother) {
  http_test::Conn sse(serverB_->port());
  ASSERT_TRUE(sse.Send("GET /api/realtime HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = sse.ReadUntil("\"}\n\n", 3000);
  size_t at = got.find("event: connect\ndata: {\"clientId\":\"");
  ASSERT_NE(at, std::string::npos) << got;
  std::string id = got.substr(at + 34, got.find('"', at + 34) - (at + 34));
  // The fixture's Do targets node A, so the subscription goes to node B's port directly.
  auto subscribe = http_test::Do(serverB_->port(), "POST", "/api/realtime", {"Content-Type: application/json"},
                                 R"({"clientId":")" + id + R"(","subscriptions":["links"]})", 5000);
  ASSERT_EQ(subscribe.status, 204) << subscribe.body;

  // Written through node A; the event has to reach node B's stream within 3 seconds.
  ASSERT_EQ(Do("POST", "/api/collections/links/records", R"({"initial_url":"https://example.com/a"})").status, 200);
  got += sse.ReadUntil("}}\n\n", 3000);
  EXPECT_THAT(got, HasSubstr("event: links\ndata: {\"action\":\"create\",\"record\":{"));
  EXPECT_THAT(got, HasSubstr("https://example.com/a"));
}

}  // namespace
}  // namespace ormund::apis::testing

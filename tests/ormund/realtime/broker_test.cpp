/*
 * Exercises the realtime Broker. Clients are registered and subscribed to topics naming a
 * collection or one of its records, and they receive queued messages when a record change is
 * published and then flushed, or delivered by the broker's thread after Start. The access function
 * given to the constructor decides per change whether a client may see it and supplies the record
 * JSON; CountingAccess counts those calls. Further tests cover Wants, topic checks and account
 * binding in Subscribe, dropping clients whose queue overflows, pings from Sweep, and Stop closing
 * clients and waking waiters.
 */
#include "ormund/realtime/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "tests/testing/matchers.h"

namespace ormund::realtime {
namespace {

using records::ChangeAction;
using testing::ElementsAre;
using testing_util::ErrorIs;
using testing_util::IsOk;

// Builds the collection the tests publish into, with id c_notes and name notes, so topics can
// reach it by either. Its id field requires exactly 15 lowercase letters or digits.
std::shared_ptr<const records::Collection> notes() {
  auto c = records::Collection::FromJSON(R"({"id":"c_notes","name":"notes","type":"base","fields":[
    {"id":"f1","name":"id","type":"text","system":true,"required":true,"primaryKey":true,"min":15,"max":15,
     "pattern":"^[a-z0-9]+$","autogeneratePattern":"[a-z0-9]{15}"},
    {"id":"f2","name":"title","type":"text"}],"listRule":"","viewRule":""})");
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return std::make_shared<const records::Collection>(std::move(*c));
}

// Makes an unsaved record with the given id and a title built from it, so id aaaaaaaaaaaaaa1 gives
// title t-aaaaaaaaaaaaaa1. Every id used here is 15 characters long to fit the collection's id
// rule.
records::Record note(const std::shared_ptr<const records::Collection>& c, const std::string& id) {
  records::Record r(c);
  r.SetText("id", id);
  r.SetText("title", "t-" + id);
  return r;
}

// Admits everything and counts the checks; the record JSON is its id.
struct CountingAccess {
  std::atomic<int> calls{0};
  AccessFunc Func() {
    // Captures this, so the CountingAccess must outlive the Broker holding the function; each test
    // declares it before the Broker. The quoted id returned becomes the record value of each
    // delivered message.
    return [this](const AuthPtr&, bool, ChangeAction, const records::Record& r) -> std::optional<std::string> {
      calls++;
      return "\"" + r.Id() + "\"";
    };
  }
};

std::vector<std::string> events(Client& c) {
  std::vector<std::string> out;
  for (const auto& m : c.Drain()) out.push_back(m.event + " " + m.data);
  return out;
}

TEST(BrokerTest, ConnectSubscribeAndDeliverToMatchingTopics) {
  CountingAccess access;
  Broker b(access.Func());
  auto c1 = b.Register();
  auto c2 = b.Register();
  ASSERT_NE(c1->Id(), c2->Id());
  EXPECT_EQ(c1->Id().size(), 40u);
  EXPECT_THAT(events(*c1), ElementsAre("connect {\"clientId\":\"" + c1->Id() + "\"}"));
  c2->Drain();

  ASSERT_THAT(b.Subscribe(c1->Id(), {"notes"}, nullptr), IsOk());
  // c2 reaches record 2 through the collection name in another case and record 1 through the exact
  // collection id; the topic other matches nothing.
  ASSERT_THAT(b.Subscribe(c2->Id(), {"NOTES/aaaaaaaaaaaaaa2", "c_notes/aaaaaaaaaaaaaa1", "other"}, nullptr), IsOk());
  auto col = notes();
  b.Publish(ChangeAction::Create, note(col, "aaaaaaaaaaaaaa1"));
  b.Publish(ChangeAction::Delete, note(col, "aaaaaaaaaaaaaa2"));
  // With no Start there is no delivery thread, so Flush is what delivers the published changes
  // before the queues are read.
  b.Flush();
  EXPECT_THAT(events(*c1), ElementsAre("notes {\"action\":\"create\",\"record\":\"aaaaaaaaaaaaaa1\"}",
                                       "notes {\"action\":\"delete\",\"record\":\"aaaaaaaaaaaaaa2\"}"));
  // Each event carries the topic exactly as the client wrote it, case included, and a record topic
  // passes only its own record, in publish order.
  EXPECT_THAT(events(*c2), ElementsAre("c_notes/aaaaaaaaaaaaaa1 {\"action\":\"create\",\"record\":\"aaaaaaaaaaaaaa1\"}",
                                       "NOTES/aaaaaaaaaaaaaa2 {\"action\":\"delete\",\"record\":\"aaaaaaaaaaaaaa2\"}"));
}

TEST(BrokerTest, OneAccessCheckPerAccountAndRule) {
  CountingAccess access;
  Broker b(access.Func());
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 50; i++) {
    clients.push_back(b.Register());
    ASSERT_THAT(b.Subscribe(clients.back()->Id(), {"notes"}, nullptr), IsOk());
  }
  b.Publish(ChangeAction::Update, note(notes(), "aaaaaaaaaaaaaa1"));
  b.Flush();
  // Fifty anonymous clients on one topic share a single access check for the change, yet each
  // still receives its own copy.
  EXPECT_EQ(access.calls.load(), 1);
  for (auto& c : clients) EXPECT_EQ(c->Drain().size(), 2u);  // connect + the change
}

// Wants answers as delivery matches: collection by id (exact) or name (any case), or one record.
TEST(BrokerTest, WantsTellsWhetherAnySubscriptionReachesARecord) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> clients;  // each client's topics
    bool wants1, wants2;                            // records aaaaaaaaaaaaaa1 and ...2
  } cases[] = {
      {"no client", {}, false, false},
      {"a client without topics", {{}}, false, false},
      {"another collection", {{"others", "others/aaaaaaaaaaaaaa1"}}, false, false},
      {"the collection by name", {{"Notes"}}, true, true},
      {"the collection by id", {{"c_notes"}}, true, true},
      {"an id in another case names nothing", {{"C_NOTES"}}, false, false},
      {"one record", {{"others"}, {"notes/aaaaaaaaaaaaaa1"}}, true, false},
      {"one record by collection id", {{"c_notes/aaaaaaaaaaaaaa2"}}, false, true},
  };
  auto col = notes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAccess access;
    Broker b(access.Func());
    for (const auto& topics : c.clients) ASSERT_THAT(b.Subscribe(b.Register()->Id(), topics, nullptr), IsOk());
    EXPECT_EQ(b.Wants(*col, "aaaaaaaaaaaaaa1"), c.wants1);
    EXPECT_EQ(b.Wants(*col, "aaaaaaaaaaaaaa2"), c.wants2);
    // Wants answers from subscriptions alone and never calls the access function.
    EXPECT_EQ(access.calls.load(), 0);
  }

  // A client that goes takes its subscriptions with it.
  CountingAccess access;
  Broker b(access.Func());
  auto c = b.Register();
  ASSERT_THAT(b.Subscribe(c->Id(), {"notes"}, nullptr), IsOk());
  EXPECT_TRUE(b.Wants(*col, "aaaaaaaaaaaaaa1"));
  b.Unregister(c->Id());
  EXPECT_FALSE(b.Wants(*col, "aaaaaaaaaaaaaa1"));
}

TEST(BrokerTest, RefusedChangesAreNotQueued) {
  // Refuses every change for a client without an account by returning nullopt.
  Broker b([](const AuthPtr& auth, bool, ChangeAction, const records::Record&) -> std::optional<std::string> {
    if (!auth) return std::nullopt;
    return "{}";
  });
  auto anon = b.Register();
  ASSERT_THAT(b.Subscribe(anon->Id(), {"notes"}, nullptr), IsOk());
  anon->Drain();
  b.Publish(ChangeAction::Create, note(notes(), "aaaaaaaaaaaaaa1"));
  b.Flush();
  // The refused change leaves the anonymous client's queue empty, rather than holding an empty
  // message.
  EXPECT_TRUE(anon->Drain().empty());
}

TEST(BrokerTest, SubscribeErrors) {
  CountingAccess access;
  Broker b(access.Func(), Options{.queueLimit = 8, .pingInterval = std::chrono::seconds(1), .maxTopics = 3});
  auto c = b.Register();
  EXPECT_THAT(b.Subscribe("nobody", {"notes"}, nullptr), ErrorIs(ErrClientNotFound));
  struct Case {
    const char* name;
    std::vector<std::string> topics;
  } bad[] = {
      {"empty", {""}},
      {"newline", {"notes\nevent: x"}},
      {"two slashes", {"notes/a/b"}},
      {"trailing slash", {"notes/"}},
      {"too many", {"a", "b", "c", "d"}},
      {"too long", {std::string(300, 'a')}},
  };
  // Each bad list is refused whole with ErrInvalidTopic. The bad cases are an empty topic, a
  // newline, two slashes, a slash with nothing after it, more topics than maxTopics of 3, and a
  // 300-character topic.
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    EXPECT_THAT(b.Subscribe(c->Id(), tc.topics, nullptr), ErrorIs(ErrInvalidTopic));
  }
  // Repeats collapse; the list is replaced, not extended.
  ASSERT_THAT(b.Subscribe(c->Id(), {"notes", "notes", "x/y"}, nullptr), IsOk());
  // The kept order is that of first appearance, and x/y with a single slash between two parts is a
  // valid topic.
  EXPECT_THAT(b.Subscriptions(c->Id()), ElementsAre("notes", "x/y"));
  ASSERT_THAT(b.Subscribe(c->Id(), {"y"}, nullptr), IsOk());
  EXPECT_THAT(b.Subscriptions(c->Id()), ElementsAre("y"));

  // The first subscription fixes the account.
  auto col = notes();
  auto account = std::make_shared<const records::Record>(note(col, "aaaaaaaaaaaaaa9"));
  auto owned = b.Register();
  // Once bound, only calls carrying the same account pass, and such a call still replaces the
  // topic list.
  ASSERT_THAT(b.Subscribe(owned->Id(), {"notes"}, account), IsOk());
  EXPECT_THAT(b.Subscribe(owned->Id(), {"notes"}, nullptr), ErrorIs(ErrAuthMismatch));
  EXPECT_THAT(b.Subscribe(owned->Id(), {"notes", "y"}, account), IsOk());
  // An anonymous client cannot later be taken over by an account either.
  EXPECT_THAT(b.Subscribe(c->Id(), {"notes"}, account), ErrorIs(ErrAuthMismatch));
}

TEST(BrokerTest, SlowClientIsDroppedAndForgotten) {
  CountingAccess access;
  Broker b(access.Func(), Options{.queueLimit = 4});
  auto slow = b.Register();
  auto fast = b.Register();
  ASSERT_THAT(b.Subscribe(slow->Id(), {"notes"}, nullptr), IsOk());
  ASSERT_THAT(b.Subscribe(fast->Id(), {"notes"}, nullptr), IsOk());
  std::atomic<int> woken{0};
  slow->SetNotify([&] { woken++; });
  auto col = notes();
  // slow never drains, so its queue grows past the limit of four within the six rounds: it holds
  // the connect message plus one update per round. fast empties its queue every round and stays.
  for (int i = 0; i < 6; i++) {
    b.Publish(ChangeAction::Update, note(col, "aaaaaaaaaaaaaa1"));
    b.Flush();
    fast->Drain();
  }
  // Overflow closes the slow client, empties its queue, wakes it through the notify callback and
  // removes it from the broker, after which Subscribe no longer knows its id.
  EXPECT_TRUE(slow->Closed());
  EXPECT_TRUE(slow->Drain().empty());
  EXPECT_GT(woken.load(), 0);
  EXPECT_EQ(b.Find(slow->Id()), nullptr);
  EXPECT_THAT(b.Subscribe(slow->Id(), {"notes"}, nullptr), ErrorIs(ErrClientNotFound));
  EXPECT_FALSE(fast->Closed());
  EXPECT_EQ(b.Size(), 1u);
}

TEST(BrokerTest, IdleClientsArePinged) {
  CountingAccess access;
  Broker b(access.Func(), Options{.pingInterval = std::chrono::seconds(25)});
  auto c = b.Register();
  c->Drain();
  auto now = std::chrono::steady_clock::now();
  // Times are passed in, not read. 10 seconds after the drain is under the 25-second interval and
  // sends nothing; 30 seconds is past it and sends one ping whose event name is empty.
  b.Sweep(now + std::chrono::seconds(10));
  EXPECT_TRUE(c->Drain().empty());
  b.Sweep(now + std::chrono::seconds(30));
  auto msgs = c->Drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].event, "");
}

TEST(BrokerTest, UnregisterForgetsTheClient) {
  CountingAccess access;
  Broker b(access.Func());
  auto c = b.Register();
  ASSERT_THAT(b.Subscribe(c->Id(), {"notes"}, nullptr), IsOk());
  b.Unregister(c->Id());
  // Unregister closes the client as well as forgetting it, and a later publish finds no
  // subscriber, so no access check is made.
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(b.Subscriptions(c->Id()).empty());
  b.Publish(ChangeAction::Create, note(notes(), "aaaaaaaaaaaaaa1"));
  b.Flush();
  EXPECT_EQ(access.calls.load(), 0);
}

TEST(BrokerTest, TheThreadDeliversAndStopClosesEveryClient) {
  CountingAccess access;
  Broker b(access.Func());
  b.Start();
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 10000; i++) clients.push_back(b.Register());
  ASSERT_THAT(b.Subscribe(clients[0]->Id(), {"notes"}, nullptr), IsOk());
  clients[0]->Drain();
  b.Publish(ChangeAction::Create, note(notes(), "aaaaaaaaaaaaaa1"));
  // Wait blocks until a message arrives or the timeout passes, and returns true here because the
  // thread delivered the change.
  ASSERT_TRUE(clients[0]->Wait(std::chrono::seconds(5)));
  EXPECT_EQ(clients[0]->Drain().size(), 1u);

  // A waiter is woken by the stop.
  std::thread waiter([&] { EXPECT_TRUE(clients[1]->Wait(std::chrono::seconds(10))); });
  // clients[1] has no subscription, so no change is delivered to it while the waiter blocks.
  clients[1]->Drain();
  auto start = std::chrono::steady_clock::now();
  b.Stop();
  waiter.join();
  // Stop must finish and wake the waiter within 2 seconds, well under the waiter's 10-second
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (auto& c : clients) ASSERT_TRUE(c->Closed());
  EXPECT_EQ(b.Size(), 0u);
  // After Stop the broker holds no clients, and a new registration comes back already closed.
  EXPECT_TRUE(b.Register()->Closed());
}

}  // namespace
}  // namespace ormund::realtime

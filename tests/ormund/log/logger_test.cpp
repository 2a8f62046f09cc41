/*
 * Drives Logger against an in-memory RecordingSink, a console callback or a real LogStore and
 * checks what each path receives. Entries go into a queue that a background writer hands to the
 * sink in batches, after a quiet time (flushDelay), a longest wait (maxDelay) or a full batch;
 * Flush waits for that writer and returns its last error. Settings are read by the writer, so
 * level and retention changes apply to entries it has not handled yet. Timing tests poll the sink
 * with short sleeps instead of calling Flush, so that they see what the writer does unprompted.
 */
#include "ormund/log/logger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ormund/db/database.h"
#include "ormund/log/log_store.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::log {
namespace {

using namespace std::chrono_literals;
using testing_util::IsOk;

// Records every batch and retention cutoff it receives; failNext makes that many Write calls fail
// before anything is recorded, so a failed batch leaves no trace here and can only appear later
// through a retry.
class RecordingSink : public Sink {
 public:
  ormund::Error Write(std::span<const Entry> batch) override {
    std::lock_guard<std::mutex> l(mu);
    if (failNext > 0) {
      --failNext;
      return ormund::Error::New("disk full");
    }
    batches.emplace_back(batch.begin(), batch.end());
    return {};
  }
  ormund::Error DeleteOlderThan(Time cutoff) override {
    std::lock_guard<std::mutex> l(mu);
    cutoffs.push_back(cutoff);
    return {};
  }
  // Counts entries rather than batches, because tests that wait for the writer cannot know how it
  // split its work.
  size_t total() {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (auto& b : batches) n += b.size();
    return n;
  }
  // Guards batches, cutoffs and failNext against the writer thread; tests read batches without it
  // only after Flush has returned or while holding it.
  std::mutex mu;
  std::vector<std::vector<Entry>> batches;
  std::vector<Time> cutoffs;
  int failNext = 0;
};

// Options that store to sink, without the clean-up job.
Options storingTo(std::shared_ptr<Sink> sink) {
  Options o;
  o.sink = std::move(sink);
  o.cleanupJob = false;
  return o;
}

// In dev mode each entry becomes one line of level name and message, plus a "└─ " line with its
// data as compact JSON with keys sorted, shown only when there is data. A level with no name, such
// as 6, prints as "[6]", and the message is written as given, with no escaping.
TEST(Logger, ConsoleLinesInDevMode) {
  std::string console;
  std::mutex mu;
  Options o;
  o.dev = true;
  o.cleanupJob = false;
  // The writer thread calls this, so it appends under a lock, and the final check takes the same
  // lock.
  o.console = [&](std::string_view s) {
    std::lock_guard<std::mutex> l(mu);
    console += s;
  };
  Logger logger(o);
  logger.Debug("[PHASE] advancing", {{"id", "abc"}, {"n", 2}});
  logger.Info("started");
  logger.Warn("careful", {{"ok", true}, {"ratio", 0.5}, {"none", nullptr}});
  logger.Error("failed <x> & y");
  logger.Log(6, "custom");
  ASSERT_THAT(logger.Flush(), IsOk());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(console,
            "DEBUG [PHASE] advancing\n"
            "└─ {\"id\":\"abc\",\"n\":2}\n"
            "INFO started\n"
            "WARN careful\n"
            "└─ {\"none\":null,\"ok\":true,\"ratio\":0.5}\n"
            "ERROR failed <x> & y\n"
            "[6] custom\n");
}

// With default settings the minimum level is info, so Debug is dropped, and outside dev mode
// nothing reaches the console even when a console callback is set.
TEST(Logger, MinimumLevelRetentionAndNoConsoleOutsideDev) {
  settings::SettingsHolder settings;
  auto sink = std::make_shared<RecordingSink>();
  std::string console;
  Options o;
  o.settings = &settings;
  o.sink = sink;
  o.cleanupJob = false;
  o.console = [&](std::string_view s) { console += s; };
  Logger logger(o);
  logger.Debug("dropped: below info");
  logger.Info("kept");
  ASSERT_THAT(logger.Flush(), IsOk());
  ASSERT_EQ(sink->total(), 1u);
  EXPECT_EQ(sink->batches[0][0].message, "kept");
  // Each stored entry gets a generated id of 15 characters.
  EXPECT_EQ(sink->batches[0][0].id.size(), 15u);
  EXPECT_EQ(console, "");

  settings::Settings s;
  s.logs.minLevel = kWarn;
  settings.Set(s);
  logger.Info("dropped: below warn");
  logger.Error("kept too");
  // Both settings changes happen before Flush, but the writer may already have stored "kept too"
  // under the older settings; hence at most two entries overall, and the test only requires that
  // nothing whose message starts with "dropped" was stored.
  s.logs.maxDays = 0;
  settings.Set(s);
  ASSERT_THAT(logger.Flush(), IsOk());
  // Retention 0 was in force when the thread handled them: nothing stored.
  logger.Error("dropped: retention 0");
  ASSERT_THAT(logger.Flush(), IsOk());
  size_t total = sink->total();
  EXPECT_LE(total, 2u);
  for (auto& b : sink->batches) {
    for (auto& e : b) EXPECT_EQ(e.message.rfind("dropped", 0), std::string::npos) << e.message;
  }
}

// With the default batch size of 200, 450 entries give two full batches that go out at once and 50
// left over that go out only after 300 ms without new entries.
TEST(Logger, BatchesOfAtMost200AfterQuietTime) {
  auto sink = std::make_shared<RecordingSink>();
  Options o = storingTo(sink);
  o.flushDelay = 300ms;
  Logger logger(o);
  for (int i = 0; i < 450; ++i) logger.Info("entry " + std::to_string(i));
  // Full batches go at once; the rest waits for the quiet time.
  for (int i = 0; i < 100 && sink->total() < 400; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sink->total(), 400u);
  // 600 ms is twice the quiet time, enough for the last 50 entries.
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(sink->total(), 450u);
  std::lock_guard<std::mutex> l(sink->mu);
  for (auto& b : sink->batches) EXPECT_LE(b.size(), 200u);
  EXPECT_EQ(sink->batches.front().front().message, "entry 0");
  EXPECT_EQ(sink->batches.back().back().message, "entry 449");
}

// Under a steady stream, batches that fill just after a write wait out the group delay and go
// to the store together, each still at most 200 entries, in order.
TEST(Logger, BatchesFilledJustAfterAWriteShareOne) {
  struct GroupingSink : RecordingSink {
    // Counts how many batches reach the store per call, then passes the call on; since only Write
    // adds to batches, the totals show that every batch still got stored.
    ormund::Error WriteBatches(std::span<const std::span<const Entry>> batches, size_t& stored) override {
      {
        std::lock_guard<std::mutex> l(mu);
        groups.push_back(batches.size());
      }
      return Sink::WriteBatches(batches, stored);
    }
    std::vector<size_t> groups;  // batches per call
  };
  auto sink = std::make_shared<GroupingSink>();
  Options o = storingTo(sink);
  o.flushDelay = 10s;
  o.groupDelay = 500ms;
  Logger logger(o);
  for (int i = 0; i < 200; ++i) logger.Info("entry " + std::to_string(i));
  for (int i = 0; i < 200 && sink->total() < 200; ++i) std::this_thread::sleep_for(5ms);
  // The first 200 entries fill a batch while no write is recent, so it goes out alone in a group
  // of 1. The next 600 fill three batches within the 500 ms group delay and arrive in one call
  // with 3, giving {1, 3}; the 10 s flush delay makes sure no partial batch is written in between.
  ASSERT_EQ(sink->total(), 200u);  // the first full batch goes at once
  for (int i = 200; i < 800; ++i) logger.Info("entry " + std::to_string(i));
  for (int i = 0; i < 400 && sink->total() < 800; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sink->total(), 800u);
  std::lock_guard<std::mutex> l(sink->mu);
  EXPECT_EQ(sink->groups, (std::vector<size_t>{1, 3}));
  int next = 0;
  for (auto& b : sink->batches) {
    EXPECT_EQ(b.size(), 200u);
    // Order is checked across batch boundaries, so grouping must not reorder entries.
    for (auto& e : b) EXPECT_EQ(e.message, "entry " + std::to_string(next++));
  }
}

// Entries that arrive while others wait do not wake the writer one by one; it still keeps both
// clocks: the longest wait under a steady trickle, and the quiet time once the trickle stops.
TEST(Logger, SteadyTrickleIsStoredByBothClocks) {
  auto sink = std::make_shared<RecordingSink>();
  Options o = storingTo(sink);
  // One entry every 40 ms never leaves 200 ms quiet, so during the trickle only the 500 ms longest
  // wait can cause a write; by 900 ms at least one such write should have happened.
  o.flushDelay = 200ms;
  o.maxDelay = 500ms;
  Logger logger(o);
  auto start = std::chrono::steady_clock::now();
  int sent = 0;
  size_t storedDuringTrickle = 0;
  while (std::chrono::steady_clock::now() - start < 1200ms) {
    logger.Info("tick " + std::to_string(sent++));
    std::this_thread::sleep_for(40ms);
    if (std::chrono::steady_clock::now() - start > 900ms && storedDuringTrickle == 0) {
      storedDuringTrickle = sink->total();
    }
  }
  EXPECT_GT(storedDuringTrickle, 0u) << "nothing stored while the trickle never went quiet";
  // After the loop the trickle stops and the quiet time stores the rest; waits at most 100 × 10
  // ms.
  for (int i = 0; i < 100 && sink->total() < static_cast<size_t>(sent); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sink->total(), static_cast<size_t>(sent));
}

// A failed batch is kept, not lost: the first Flush reports the sink error (an Error tests true
// when set), and the second Flush stores the same single entry.
TEST(Logger, FailedWritesAreRetried) {
  auto sink = std::make_shared<RecordingSink>();
  sink->failNext = 1;
  Options o = storingTo(sink);
  o.flushDelay = 100ms;
  Logger logger(o);
  logger.Info("survives one failure");
  EXPECT_TRUE(logger.Flush());  // the first write fails and is reported
  ASSERT_THAT(logger.Flush(), IsOk());
  EXPECT_EQ(sink->total(), 1u);
}

// A sink that stalls: Log() keeps returning at once, keeps at most maxPending entries, and counts
// and reports the ones it drops.
TEST(Logger, FullQueueDropsNewEntriesAndCountsThem) {
  struct StallingSink : RecordingSink {
    ormund::Error Write(std::span<const Entry> batch) override {
      // Blocks every write until the test opens the gate, and signals entered so the test knows a
      // batch is stuck in the sink.
      std::unique_lock<std::mutex> l(gateMu);
      entered = true;
      gateCv.notify_all();
      gateCv.wait(l, [&] { return open; });
      l.unlock();
      return RecordingSink::Write(batch);
    }
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool entered = false, open = false;
  };
  auto sink = std::make_shared<StallingSink>();
  Options o = storingTo(sink);
  // Five entries fill one batch, which the writer takes at once and then stalls on. With
  // maxPending 10 those five still count as pending, so of the next 20 only five fit: 20 − 5 = 15
  // are dropped, and the last one kept is "second 4".
  o.batchSize = 5;
  o.maxPending = 10;
  testing::internal::CaptureStderr();
  Logger logger(o);
  for (int i = 0; i < 5; ++i) logger.Info("first " + std::to_string(i));
  {
    std::unique_lock<std::mutex> l(sink->gateMu);
    ASSERT_TRUE(sink->gateCv.wait_for(l, 5s, [&] { return sink->entered; })) << "no batch written";
  }
  // The five being written still count: five more fit, the rest are dropped without waiting.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) logger.Info("second " + std::to_string(i));
  // Dropping must not block the caller even while the writer is stuck.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(logger.Dropped(), 15u);
  {
    std::lock_guard<std::mutex> l(sink->gateMu);
    sink->open = true;
  }
  sink->gateCv.notify_all();
  ASSERT_THAT(logger.Flush(), IsOk());
  // Close comes before reading stderr so that the drop report, which names the count and the
  // limit, has already been written.
  logger.Close();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(sink->total(), 10u);
  EXPECT_EQ(sink->batches.back().back().message, "second 4");
  EXPECT_NE(err.find("logger: dropped 15 log entries: more than 10 were waiting to be stored\n"),
            std::string::npos)
      << err;
}

// The next cleanup time is the next multiple of 6 hours strictly after the given time. For example
// 1732450891 / 21600 ≈ 80206.06, so the next is 80207 × 21600 = 1732471200; a time already on a
// boundary moves on to the following one.
TEST(Logger, CleanupSchedule) {
  struct Case {
    int64_t at;    // unix seconds
    int64_t next;  // unix seconds
  } cases[] = {
      {0, 6 * 3600},
      {1732450891, 1732471200},  // 2024-11-24 12:21:31 -> 18:00
      {1732471200, 1732492800},  // exactly 18:00 -> next day 00:00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(Logger::NextCleanup(Time::FromUnixMillis(c.at * 1000)).UnixMillis(), c.next * 1000);
  }

  auto sink = std::make_shared<RecordingSink>();
  settings::SettingsHolder settings;
  Options o;
  o.sink = sink;
  o.settings = &settings;
  o.cleanupJob = false;
  Logger logger(o);
  // With default settings and no cleanup job, a direct DeleteExpired passes a cutoff of about five
  // days before now, checked with a tolerance of 5 s.
  ASSERT_THAT(logger.DeleteExpired(), IsOk());
  ASSERT_EQ(sink->cutoffs.size(), 1u);
  const int64_t fiveDays = 5LL * 86400 * 1000;
  EXPECT_NEAR(static_cast<double>(Time::Now().UnixMillis() - sink->cutoffs[0].UnixMillis()), static_cast<double>(fiveDays), 5000.0);
}

// LogStore keeps entries as rows of the _logs table in the given database. Opening it twice must
// succeed; WriteBatches stores several batches in one transaction and reports the number of
// entries it stored; DeleteOlderThan removes by creation time.
TEST(LogStore, RowsInTheLogsTable) {
  testing_util::TempDir dir;
  db::Options dbo;
  dbo.path = dir.Join("auxiliary.db");
  auto database = db::Database::Open(dbo);
  ASSERT_THAT(database, IsOk());
  auto store = LogStore::Open(**database);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT(LogStore::Open(**database), IsOk());  // idempotent

  Entry old;
  old.id = "aaaaaaaaaaaaaaa";
  old.created = Time::FromUnixMillis(1000);
  old.level = kWarn;
  old.message = "old one";
  Entry fresh;
  fresh.id = "bbbbbbbbbbbbbbb";
  fresh.created = Time::FromUnixMillis(1732450891123);
  fresh.level = kError;
  fresh.message = "fresh";
  fresh.data = DataJSON({{"type", "request"}, {"status", 404}, {"execTime", 1.25}});
  Entry later;
  later.id = "ccccccccccccccc";
  later.created = Time::FromUnixMillis(1732450892000);
  later.message = "later";
  const std::vector<Entry> batch = {old};
  ASSERT_THAT((*store)->Write(batch), IsOk());
  // Batches handed over together: one transaction.
  const std::vector<Entry> first = {fresh}, second = {later};
  const std::vector<std::span<const Entry>> together = {first, second};
  size_t stored = 0;
  ASSERT_THAT((*store)->WriteBatches(together, stored), IsOk());
  EXPECT_EQ(stored, 2u);
  // Only "old one" (created at 1000 ms) is before the 2000 ms cutoff, so two rows remain.
  ASSERT_THAT((*store)->DeleteOlderThan(Time::FromUnixMillis(2000)), IsOk());

  std::vector<std::string> rows;
  ASSERT_THAT((*database)->Read([&](db::Conn& c) -> ormund::Error {
    auto st = c.Prepare("SELECT id, level, message, data, created FROM _logs ORDER BY created");
    if (!st.ok()) return st.error();
    for (;;) {
      auto more = st->Step();
      if (!more.ok()) return more.error();
      if (!*more) break;
      rows.push_back(std::string(st->ColumnText(0)) + "|" + std::to_string(st->ColumnInt(1)) + "|" +
                     std::string(st->ColumnText(2)) + "|" + std::string(st->ColumnText(3)) + "|" +
                     std::string(st->ColumnText(4)));
    }
    return {};
  }),
              IsOk());
  // Levels are stored as numbers (kError as 8, and an entry without a level as 0), data as JSON
  // with sorted keys or "{}" when empty, and created as text with milliseconds and a trailing Z.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "bbbbbbbbbbbbbbb|8|fresh|{\"execTime\":1.25,\"status\":404,\"type\":\"request\"}|2024-11-24 12:21:31.123Z",
                      "ccccccccccccccc|0|later|{}|2024-11-24 12:21:32.000Z"}));
}

}  // namespace
}  // namespace ormund::log

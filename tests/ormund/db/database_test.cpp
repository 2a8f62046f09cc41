#include "ormund/db/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/testing/matchers.h"
#include "tests/testing/postgres.h"
#include "tests/testing/temp_dir.h"

namespace ormund::db {
namespace {

using testing_util::ErrorIs;
using testing_util::ErrorText;
using testing_util::IsOk;

// Opens a Database on either engine: SQLite in a temporary directory, PostgreSQL in a database
// of its own on the test server (skipped, saying how to run it, when there is none).
class DbFixture {
 protected:
  // Sets engine_ and, on PostgreSQL, creates pg_ before calling options, which reads both. A skip
  // returns before anything is opened.
  void open(Engine e) {
    engine_ = e;
    if (e == Engine::Postgres) {
      if (testing_util::PostgresTestDb::ServerUrl().empty()) {
        GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
      }
      pg_ = std::make_unique<testing_util::PostgresTestDb>();
      ASSERT_EQ(pg_->error(), "");
    }
    // The main database is data.db. A later Open with options("data.db") reaches the same file, or
    // on PostgreSQL the same database.
    auto r = Database::Open(options("data.db"));
    ASSERT_THAT(r, IsOk());
    db_ = std::move(*r);
    // Every test starts with table t (k TEXT PRIMARY KEY, v TEXT), created in a committed write.
    ASSERT_THAT(db_->Write([](Tx& tx) {
      return tx.conn().ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT);");
    }),
                IsOk());
  }

  // The options of a further Database: another file on SQLite, the same database on PostgreSQL.
  Options options(const char* file) {
    Options o;
    if (engine_ == Engine::Postgres) {
      o.url = pg_->url();
    } else {
      o.path = dir_.Join(file);
    }
    // Small pool limits for the fixture. Tests that need other limits change them on the returned
    // Options before opening.
    o.maxOpen = 4;
    o.maxIdle = 2;
    return o;
  }

  // Returns t's keys in sorted order, read through a reader. A failed read is reported as a
  // non-fatal expectation, and the keys collected before the failure are still returned.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    EXPECT_THAT(db_->Read([&](Conn& c) -> Error {
      auto st = c.Prepare("SELECT k FROM t ORDER BY k");
      if (!st.ok()) return st.error();
      // Step gives an ok result holding true for each row and false after the last one; false ends
      // the loop with success.
      for (;;) {
        auto r = st->Step();
        if (!r.ok()) return r.error();
        if (!*r) return Error();
        out.emplace_back(st->ColumnText(0));
      }
    }),
                IsOk());
    return out;
  }

  // Defaults to SQLite so that options works even before open has set it.
  Engine engine_ = Engine::Sqlite;
  testing_util::TempDir dir_;
  // pg_ is set only on PostgreSQL. Both it and dir_ are declared before db_, so db_ is destroyed
  // first and its connections close before the temporary directory or test database goes away.
  std::unique_ptr<testing_util::PostgresTestDb> pg_;
  std::unique_ptr<Database> db_;
};

// The same tests on both engines.
class DatabaseTest : public ::testing::TestWithParam<Engine>, public DbFixture {
 protected:
  void SetUp() override { open(GetParam()); }
};

// Names each instance "Sqlite" or "Postgres" instead of by its index.
INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const ::testing::TestParamInfo<Engine>& i) {
                           return i.param == Engine::Sqlite ? "Sqlite" : "Postgres";
                         });

// Tests of what only SQLite has (its pragmas, its checkpointer).
class SqliteDatabaseTest : public ::testing::Test, public DbFixture {
 protected:
  void SetUp() override { open(Engine::Sqlite); }
};

TEST_F(SqliteDatabaseTest, ConnectionParameters) {
  struct Case {
    const char* pragma;
    const char* want;
  } cases[] = {
      {"PRAGMA journal_mode", "wal"},         {"PRAGMA busy_timeout", "10000"},
      {"PRAGMA journal_size_limit", "200000000"}, {"PRAGMA synchronous", "1"},
      {"PRAGMA foreign_keys", "1"},           {"PRAGMA temp_store", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    // Both a reader and the writer carry the parameters.
    for (bool writer : {false, true}) {
      std::string got;
      auto fn = [&](Conn& conn) -> Error {
        auto st = conn.Prepare(c.pragma);
        if (!st.ok()) return st.error();
        auto r = st->Step();
        if (!r.ok()) return r.error();
        got = std::string(st->ColumnText(0));
        return Error();
      };
      Error err = writer ? db_->Write([&](Tx& tx) { return fn(tx.conn()); }) : db_->Read(fn);
      ASSERT_THAT(err, IsOk());
      EXPECT_EQ(got, c.want) << (writer ? "writer" : "reader");
    }
  }
  // Readers keep a small cache and no mapping (a commit would make each unmap it); the writer a
  // large cache.
  for (bool writer : {false, true}) {
    std::string cache, mmap;
    auto fn = [&](Conn& conn) -> Error {
      for (auto [pragma, out] : {std::pair{"PRAGMA cache_size", &cache}, std::pair{"PRAGMA mmap_size", &mmap}}) {
        auto st = conn.Prepare(pragma);
        if (!st.ok()) return st.error();
        auto r = st->Step();
        if (!r.ok()) return r.error();
        *out = std::string(st->ColumnText(0));
      }
      return Error();
    };
    ASSERT_THAT(writer ? db_->Write([&](Tx& tx) { return fn(tx.conn()); }) : db_->Read(fn), IsOk());
    // SQLite reads a negative cache_size as KiB, so the writer gets about 16 MB and each reader
    // about 2 MB.
    EXPECT_EQ(cache, writer ? "-16000" : "-2048");
    EXPECT_EQ(mmap, "0");
  }
}

// Checks that pooled readers left idle past the timeout are closed without any further read, and
// that the pool reopens readers on demand.
TEST_P(DatabaseTest, IdleReadersAreClosed) {
  Options o = options("idle.db");
  o.maxOpen = 120;
  // maxIdle of 8 lets all four readers stay pooled while idle, so only the 1000 ms idle timeout
  // can close them.
  o.maxIdle = 8;
  o.idleTimeout = std::chrono::milliseconds(1000);
  auto db = Database::Open(o);
  ASSERT_THAT(db, IsOk());
  // Four readers at once, then none: all four stay idle until the timeout, and are closed
  // without any further read.
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    // Each reader waits inside Read until all four are inside, which forces the pool to hold four
    // connections open at once.
    readers.emplace_back([&] {
      EXPECT_THAT((*db)->Read([&](Conn&) -> Error {
        inside++;
        while (inside.load() < 4) std::this_thread::yield();
        return Error();
      }), IsOk());
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ((*db)->OpenReaders(), 4);
  // Polls every 20 ms up to 250 times, about 5 s in all, giving the 1000 ms timeout time to close
  // every reader.
  for (int i = 0; i < 250 && (*db)->OpenReaders() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ((*db)->OpenReaders(), 0);
  // The pool opens readers again when asked.
  EXPECT_THAT((*db)->Read([](Conn&) { return Error(); }), IsOk());
  // A single read opens exactly one reader.
  EXPECT_EQ((*db)->OpenReaders(), 1);
}

TEST_P(DatabaseTest, ValuesRoundTripAsBoundParameters) {
  // SQL text bound as a parameter must come back unchanged and must leave table t in place.
  const std::string tricky = "x'); DROP TABLE t; --";
  // Three bytes: a NUL, 'x' and 0xff. The length-taking constructor keeps the leading NUL that a
  // C-string constructor would treat as the end.
  const std::string blob("\0x\xff", 3);
  ASSERT_THAT(db_->Write([&](Tx& tx) -> Error {
    // DOUBLE PRECISION and BYTEA are PostgreSQL type names. SQLite accepts them and maps them to
    // its own column affinities.
    if (Error e = tx.conn().ExecScript(
            "CREATE TABLE vals (k TEXT PRIMARY KEY, s TEXT, i BIGINT, r DOUBLE PRECISION, b BYTEA)")) {
      return e;
    }
    const char* insert = "INSERT INTO vals (k, s, i, r, b) VALUES (?, ?, ?, ?, ?)";
    if (Error e = tx.Exec(insert, {"a", tricky, int64_t{42}, 1.5, Value::Blob(blob)})) return e;
    // -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly, so any pass through
    // floating point would change it. nullptr binds SQL NULL.
    return tx.Exec(insert, {"b", nullptr, int64_t{-9007199254740993}, 0.1, nullptr});
  }),
              IsOk());
  std::vector<std::vector<Value>> got;
  ASSERT_THAT(db_->Read([&](Conn& c) -> Error {
    auto st = c.Prepare("SELECT s, i, r, b FROM vals ORDER BY k");
    if (!st.ok()) return st.error();
    for (;;) {
      auto r = st->Step();
      if (!r.ok()) return r.error();
      if (!*r) return Error();
      got.push_back({st->Column(0), st->Column(1), st->Column(2), st->Column(3)});
    }
  }),
              IsOk());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0].type(), Value::Type::Text);
  EXPECT_EQ(got[0][0].Text(), tricky);
  EXPECT_EQ(got[0][1].type(), Value::Type::Int);
  EXPECT_EQ(got[0][1].Int(), 42);
  EXPECT_EQ(got[0][2].type(), Value::Type::Real);
  EXPECT_EQ(got[0][2].Real(), 1.5);
  EXPECT_EQ(got[0][3].type(), Value::Type::Blob);
  // Blob bytes are read back through Text and compared with the three-byte string.
  EXPECT_EQ(got[0][3].Text(), blob);
  EXPECT_TRUE(got[1][0].IsNull());
  EXPECT_EQ(got[1][1].Int(), -9007199254740993) << "64-bit integers keep every digit";
  EXPECT_EQ(got[1][2].Real(), 0.1) << "doubles read back exactly";
  EXPECT_TRUE(got[1][3].IsNull());
}

TEST_P(DatabaseTest, NestedTransactionsAndHooks) {
  std::vector<std::string> events;
  Error inner = Error::New("inner failed");
  Error err = db_->Write([&](Tx& tx) -> Error {
    if (Error e = tx.Exec("INSERT INTO t (k) VALUES ('outer')")) return e;
    tx.OnCommit([&] { events.push_back("commit outer"); });
    // A failed nested level is undone alone; its hooks see a rollback.
    Error e = tx.Nested([&](Tx& sub) -> Error {
      if (Error e2 = sub.Exec("INSERT INTO t (k) VALUES ('failed')")) return e2;
      sub.OnCommit([&] { events.push_back("commit failed"); });
      sub.OnRollback([&] { events.push_back("rollback failed"); });
      return inner;
    });
    // Nested returns the failed level's own Error, which Is matches against the same value.
    if (!Is(e, inner)) return Error::New("nested error lost");
    // A successful nested level, reached through Write with the parent handle.
    return db_->Write(
        [&](Tx& sub) -> Error {
          sub.OnCommit([&] { events.push_back("commit kept"); });
          // Write given the parent Tx opens a nested level one below the outer transaction, so its
          // depth is 1.
          EXPECT_EQ(sub.depth(), 1);
          return sub.Exec("INSERT INTO t (k) VALUES ('kept')");
        },
        &tx);
  });
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(keys(), (std::vector<std::string>{"kept", "outer"}));
  // The failed level's rollback hook runs before any commit hook, and "commit failed" never runs.
  // The outer hook and the nested level's commit hook both run after the outer transaction
  // commits, in the order they were registered.
  EXPECT_EQ(events, (std::vector<std::string>{"rollback failed", "commit outer", "commit kept"}));
}

// Even a nested level that succeeded is undone when the outer transaction fails. Its rollback hook
// runs, the outer commit hook does not, and t stays empty.
TEST_P(DatabaseTest, FailedOuterTransactionRollsBackEverything) {
  std::vector<std::string> events;
  Error boom = Error::New("boom");
  Error err = db_->Write([&](Tx& tx) -> Error {
    tx.OnCommit([&] { events.push_back("commit"); });
    Error e = tx.Nested([&](Tx& sub) -> Error {
      sub.OnRollback([&] { events.push_back("rollback nested"); });
      return sub.Exec("INSERT INTO t (k) VALUES ('a')");
    });
    if (e) return e;
    return boom;
  });
  EXPECT_THAT(err, ErrorIs(boom));
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(events, (std::vector<std::string>{"rollback nested"}));
}

TEST_P(DatabaseTest, SameThreadWriteAndReadJoinTheOpenTransaction) {
  ASSERT_THAT(db_->Write([&](Tx&) -> Error {
    // No handle passed: joins the open transaction instead of deadlocking on the writer.
    if (Error e = db_->Write([](Tx& sub) { return sub.Exec("INSERT INTO t (k) VALUES ('x')"); })) {
      return e;
    }
    int64_t n = -1;
    if (Error e = db_->Read([&](Conn& c) -> Error {
          auto st = c.Prepare("SELECT count(*) FROM t");
          if (!st.ok()) return st.error();
          auto r = st->Step();
          if (!r.ok()) return r.error();
          n = st->ColumnInt(0);
          return Error();
        })) {
      return e;
    }
    EXPECT_EQ(n, 1) << "the read sees the uncommitted row";
    return Error();
  }),
              IsOk());
}

// Both engines classify a duplicate key as a unique violation and expose their own error type and
// code. 23505 is PostgreSQL's SQLSTATE for unique_violation.
TEST_P(DatabaseTest, ErrorsCarryTheEngineTextAndCode) {
  const bool pg = GetParam() == Engine::Postgres;
  ASSERT_THAT(db_->Write([](Tx& tx) { return tx.Exec("INSERT INTO t (k) VALUES ('a')"); }), IsOk());
  Error err = db_->Write([](Tx& tx) { return tx.Exec("INSERT INTO t (k) VALUES ('a')"); });
  EXPECT_TRUE(IsUniqueViolation(err));
  if (pg) {
    EXPECT_THAT(err, ErrorText("duplicate key value violates unique constraint \"t_pkey\""));
    ASSERT_NE(As<PostgresError>(err), nullptr);
    EXPECT_EQ(As<PostgresError>(err)->sqlstate, "23505");
  } else {
    EXPECT_THAT(err, ErrorText("UNIQUE constraint failed: t.k"));
    ASSERT_NE(As<SqliteError>(err), nullptr);
    EXPECT_EQ(As<SqliteError>(err)->code, 19);  // SQLITE_CONSTRAINT
  }
  // An Error with the same text but no engine error behind it is not a unique violation, so the
  // check does not go by the message.
  EXPECT_FALSE(IsUniqueViolation(Error::New("UNIQUE constraint failed: t.k")));
  // Readers refuse writes.
  EXPECT_THAT(db_->Read([](Conn& c) { return c.Exec("INSERT INTO t (k) VALUES ('b')"); }),
              ErrorText(pg ? "cannot execute INSERT in a read-only transaction"
                           : "attempt to write a readonly database"));
  EXPECT_THAT(db_->Read([](Conn& c) { return c.Prepare("SELEC 1").error(); }),
              ErrorText(pg ? "syntax error at or near \"SELEC\"" : "near \"SELEC\": syntax error"));
  // Only the first insert committed: the duplicate write and the reader's refused insert left no
  // rows.
  EXPECT_EQ(keys(), std::vector<std::string>{"a"});
}

// The recursive query never ends on its own, so only the 50 ms query timeout can stop it. The 5 s
// bound limits how long the interrupt may take to land.
TEST_P(DatabaseTest, QueryTimeoutInterruptsLongReads) {
  Options o = options("slow.db");
  o.queryTimeout = std::chrono::milliseconds(50);
  auto db = Database::Open(o);
  ASSERT_THAT(db, IsOk());
  auto start = std::chrono::steady_clock::now();
  Error err = (*db)->Read([](Conn& c) {
    return c.Exec(
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r");
  });
  EXPECT_THAT(err, ErrorIs(ErrQueryTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The connection is usable again afterwards.
  EXPECT_THAT((*db)->Read([](Conn& c) { return c.Exec("SELECT 1"); }), IsOk());
}

TEST_P(DatabaseTest, NestedUseOfTheSameStatement) {
  ASSERT_THAT(db_->Write([](Tx& tx) {
    return tx.conn().ExecScript("INSERT INTO t (k) VALUES ('a'), ('b');");
  }),
              IsOk());
  int rows = 0;
  ASSERT_THAT(db_->Read([&](Conn& c) -> Error {
    auto outer = c.Prepare("SELECT k FROM t");
    if (!outer.ok()) return outer.error();
    while (true) {
      auto r = outer->Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      auto inner = c.Prepare("SELECT k FROM t");  // same SQL while the cached one runs
      if (!inner.ok()) return inner.error();
      while (true) {
        auto r2 = inner->Step();
        if (!r2.ok()) return r2.error();
        if (!*r2) break;
        rows++;
      }
    }
    return Error();
  }),
              IsOk());
  // Two outer rows, each running the inner query over the same two rows, give 2 × 2 = 4.
  EXPECT_EQ(rows, 4);
}

// Eight threads each make 50 inserts with distinct keys "t-i" and do a read after each one. Every
// call must succeed and all 400 rows must exist.
TEST_P(DatabaseTest, ConcurrentWritersAreSerialisedAndReadersPooled) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string k = std::to_string(t) + "-" + std::to_string(i);
        // An Error that holds a failure converts to true, so each failed write is counted.
        if (db_->Write([&](Tx& tx) { return tx.Exec("INSERT INTO t (k) VALUES (?)", {k}); })) {
          failures++;
        }
        if (db_->Read([](Conn& c) { return c.Exec("SELECT count(*) FROM t"); })) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(keys().size(), static_cast<size_t>(kThreads * kEach));
}

// The commit mark changes with every commit, of this Database or another on the same file, and
// with nothing else: reads and a rolled-back transaction leave it as it is.
TEST_F(SqliteDatabaseTest, MarkChangesWithEveryCommitOnly) {
  auto insert = [](Database& db, const std::string& k) {
    return db.Write([&](Tx& tx) { return tx.Exec("INSERT INTO t (k, v) VALUES (?, 'v')", {k}); });
  };
  // On SQLite, Mark always has a value.
  const auto m0 = db_->Mark();
  ASSERT_TRUE(m0.has_value());
  EXPECT_EQ(keys(), std::vector<std::string>{});
  // Reading through keys() leaves the mark unchanged.
  EXPECT_EQ(db_->Mark(), m0);
  EXPECT_THAT(db_->Write([](Tx& tx) -> Error {
    if (Error err = tx.Exec("INSERT INTO t (k, v) VALUES ('gone', 'v')")) return err;
    return Error::New("changed my mind");
  }),
              ErrorText("changed my mind"));
  EXPECT_EQ(db_->Mark(), m0);

  // A second Database on the same file, whose commits must change the first one's mark too.
  auto other = Database::Open(options("data.db"));
  ASSERT_THAT(other, IsOk());
  std::vector<CommitMark> seen{*m0};
  for (int i = 0; i < 60; i++) {
    // Odd iterations commit through other and even ones through db_. Each new mark must differ
    // from every earlier one, and both Databases must report the same mark.
    ASSERT_THAT(insert(i % 2 ? **other : *db_, "k" + std::to_string(i)), IsOk());
    const auto m = db_->Mark();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), *m), seen.end()) << "commit " << i;
    seen.push_back(*m);
    EXPECT_EQ((*other)->Mark(), m);
  }
}

TEST_P(DatabaseTest, EngineIsKnown) {
  // Both the Database and each connection it hands out report the engine the test opened it on.
  EXPECT_EQ(db_->engine(), GetParam());
  EXPECT_THAT(db_->Read([&](Conn& c) -> Error {
    EXPECT_EQ(c.engine(), GetParam());
    return Error();
  }),
              IsOk());
}

// Commits do not copy the log back themselves: a background checkpoint does, so the data file
// grows while the writer goes on.
TEST(CheckpointTest, LogIsCopiedBackInTheBackground) {
  testing_util::TempDir dir;
  Options o;
  o.path = dir.Join("data.db");
  // With checkpointPages at 8, the forty 3000-byte rows below write far more than 8 pages to the
  // log.
  o.checkpointPages = 8;
  auto db = Database::Open(o);
  ASSERT_THAT(db, IsOk());
  // Returns the size of path plus suffix, or 0 when the file cannot be read, such as one not yet
  // created.
  auto size = [&](const char* suffix) {
    std::error_code ec;
    auto n = std::filesystem::file_size(o.path + suffix, ec);
    return ec ? uintmax_t{0} : n;
  };
  ASSERT_THAT((*db)->Write([](Tx& tx) { return tx.conn().ExecScript("CREATE TABLE t (k INTEGER PRIMARY KEY, v);"); }),
              IsOk());
  // The data file's size before the inserts. In WAL mode the inserts go to the log first, so the
  // data file grows only after a checkpoint.
  const uintmax_t before = size("");
  const std::string blob(3000, 'x');
  for (int i = 0; i < 40; i++) {
    ASSERT_THAT((*db)->Write([&](Tx& tx) { return tx.Exec("INSERT INTO t (v) VALUES (?)", {Value(blob)}); }), IsOk());
  }
  // Waits every 10 ms up to 200 times, about 2 s in all, for the data file to grow past its
  // earlier size.
  for (int i = 0; i < 200 && size("") <= before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(size(""), before) << "no checkpoint copied the log into the data file";

}

// QuoteIdent wraps a name in double quotes and doubles any quote inside it. These cases accept
// names made of ASCII letters, digits and underscores. They reject the empty string, spaces,
// quotes, non-ASCII letters and punctuation.
TEST(IdentTest, QuoteAndValidate) {
  EXPECT_EQ(QuoteIdent("links"), "\"links\"");
  EXPECT_EQ(QuoteIdent("a\"b"), "\"a\"\"b\"");
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {{"links", true}, {"_collections", true}, {"a1_B", true}, {"", false},
               {"a b", false},  {"a\"", false},          {"é", false},   {"a;--", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsSafeIdent(c.in), c.ok);
  }
}

}  // namespace
}  // namespace ormund::db

// The PostgreSQL engine's own behaviour: parameter rewriting, column types, statement caching
// and counts, failed transactions, time-outs and broken connections. What both engines share is
// tested on both in database_test.cpp.
#include <gtest/gtest.h>

#include <thread>

#include "ormund/db/database.h"
#include "ormund/db/detail/placeholders.h"
#include "ormund/db/snapshot.h"
#include "tests/testing/matchers.h"
#include "tests/testing/postgres.h"

namespace ormund::db {
namespace {

using testing_util::ErrorIs;
using testing_util::ErrorText;
using testing_util::IsOk;
using testing_util::PostgresTestDb;

TEST(PlaceholderRewriteTest, OnlyRealPlaceholdersChange) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    int params;
  } cases[] = {
      {"bare", "SELECT ? + ?", "SELECT $1 + $2", 2},
      {"numbered and bare mixed as SQLite numbers them", "?2, ?, ?1", "$2, $3, $1", 3},
      {"none", "SELECT 1", "SELECT 1", 0},
      {"string literal", "SELECT '?' || ?", "SELECT '?' || $1", 1},
      {"doubled quote inside a literal", "'it''s ?', ?", "'it''s ?', $1", 1},
      {"backslash escape in E string", "E'\\' ?', ?", "E'\\' ?', $1", 1},
      {"backslash in a plain string ends nothing", "'a\\', ?", "'a\\', $1", 1},
      {"quoted identifier", "SELECT \"we?rd\"\"?\" FROM t WHERE a = ?",
       "SELECT \"we?rd\"\"?\" FROM t WHERE a = $1", 1},
      {"backtick identifier", "`a?` = ?", "`a?` = $1", 1},
      {"line comment", "SELECT 1 -- what?\n, ?", "SELECT 1 -- what?\n, $1", 1},
      {"nested block comment", "/* a /* b ? */ ? */ ?", "/* a /* b ? */ ? */ $1", 1},
      {"dollar quote", "$$ ? $$ || ?", "$$ ? $$ || $1", 1},
      {"tagged dollar quote holding $$", "$f$ ?$$? $f$ ?", "$f$ ?$$? $f$ $1", 1},
      {"dollar inside an identifier", "SELECT a$b$c, ?", "SELECT a$b$c, $1", 1},
      {"unterminated literal left to the server", "SELECT '?", "SELECT '?", 0},
      {"json operators are parameters too", "data ->> ? = ?", "data ->> $1 = $2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = detail::RewritePlaceholders(c.in);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->sql, c.want);
    EXPECT_EQ(r->params, c.params);
  }
  EXPECT_THAT(detail::RewritePlaceholders("SELECT ?0"),
              ErrorText("parameter ?0: numbers go from 1 to 32767"));
  EXPECT_THAT(detail::RewritePlaceholders("SELECT ?99999999999"),
              ErrorText("parameter ?99999999999: numbers go from 1 to 32767"));
}

TEST(DatabaseUrlTest, RedactAndRefuse) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgresql://u:secret@h:5432/db", "postgresql://u:***@h:5432/db"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://u:p@ss@h/db?sslmode=require", "postgres://u:***@h/db?sslmode=require"},
      {"postgresql://h/db?user=u&password=secret&x=1", "postgresql://h/db?user=u&password=***&x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactUrl(c.in), c.want);
  }
  Options o;
  o.url = "mysql://u:secret@h/db";
  EXPECT_THAT(Database::Open(o),
              ErrorText("unsupported database URL \"mysql://u:***@h/db\": want postgres:// or postgresql://"));
  // Nothing listens on port 1: the open fails at once and says why.
  o.url = "postgresql://u:secret@127.0.0.1:1/db";
  auto start = std::chrono::steady_clock::now();
  auto r = Database::Open(o);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ErrorIs(ErrConnectionLost));
  EXPECT_EQ(r.error().Text().rfind("connecting to the database: connection to server at \"127.0.0.1\", port 1 failed", 0), 0u)
      << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Snapshots are of SQLite files only.
  for (const char* path : {"", "postgresql://u@h/db"}) {
    const char* want =
        "snapshots and integrity checks need an SQLite data file; back up a PostgreSQL database "
        "with its own tools";
    EXPECT_THAT(BeginSnapshot(path), ErrorText(want));
    EXPECT_THAT(IntegrityCheck(path), ErrorText(want));
  }
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << PostgresTestDb::kSkipMessage;
    pg_ = std::make_unique<PostgresTestDb>();
    ASSERT_EQ(pg_->error(), "");
    db_ = open();
    ASSERT_NE(db_, nullptr);
    ASSERT_THAT(db_->Write([](Tx& tx) {
      return tx.conn().ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY, n BIGINT, flag BOOLEAN)");
    }),
                IsOk());
  }

  std::unique_ptr<Database> open(std::chrono::milliseconds queryTimeout = std::chrono::seconds(30)) {
    Options o;
    o.url = pg_->url();
    o.maxOpen = 4;
    o.maxIdle = 2;
    o.queryTimeout = queryTimeout;
    auto r = Database::Open(o);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? std::move(*r) : nullptr;
  }

  // The keys of t, or the error reading them.
  Result<std::vector<std::string>> keys() {
    std::vector<std::string> out;
    Error err = db_->Read([&](Conn& c) -> Error {
      auto st = c.Prepare("SELECT k FROM t ORDER BY k");
      if (!st.ok()) return st.error();
      for (;;) {
        auto r = st->Step();
        if (!r.ok()) return r.error();
        if (!*r) return Error();
        out.emplace_back(st->ColumnText(0));
      }
    });
    if (err) return err;
    return out;
  }

  Error insert(const std::string& k) {
    return db_->Write([&](Tx& tx) { return tx.Exec("INSERT INTO t (k) VALUES (?)", {k}); });
  }

  // Ends every session of the test database, as a server restart would, and waits until the
  // server has none left.
  void terminateSessions() {
    const std::string of = "FROM pg_stat_activity WHERE datname = '" + pg_->name() + "'";
    ASSERT_EQ(PostgresTestDb::AdminExec("SELECT pg_terminate_backend(pid) " + of), "");
    std::string left;
    for (int i = 0; i < 100; i++) {
      left = PostgresTestDb::AdminExec("DO $$ BEGIN IF EXISTS (SELECT 1 " + of +
                                       ") THEN RAISE EXCEPTION 'sessions left'; END IF; END $$");
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(left, "");
  }
  void allowConnections(bool allow) {
    ASSERT_EQ(PostgresTestDb::AdminExec("ALTER DATABASE " + pg_->name() + " ALLOW_CONNECTIONS " +
                                        (allow ? "true" : "false")),
              "");
  }

  std::unique_ptr<PostgresTestDb> pg_;
  std::unique_ptr<Database> db_;
};

TEST_F(PostgresTest, ColumnTypesMapOntoValues) {
  struct Col {
    const char* expr;
    Value::Type type;
    const char* text;
    int64_t i;
  } cols[] = {
      {"1::int2", Value::Type::Int, "1", 1},
      {"-2::int4", Value::Type::Int, "-2", -2},
      {"9007199254740993::int8", Value::Type::Int, "9007199254740993", 9007199254740993},
      {"1.5::float4", Value::Type::Real, "1.5", 1},
      {"2.5::float8", Value::Type::Real, "2.5", 2},
      {"3.25::numeric", Value::Type::Real, "3.25", 3},
      {"true", Value::Type::Int, "1", 1},
      {"false", Value::Type::Int, "0", 0},
      {"'\\x00ff'::bytea", Value::Type::Blob, "", 0},  // text checked below
      {"'txt'::text", Value::Type::Text, "txt", 0},
      {"'v'::varchar(3)", Value::Type::Text, "v", 0},
      {"'{\"a\": 1}'::json", Value::Type::Text, "{\"a\": 1}", 0},
      {"'{\"a\": 1}'::jsonb", Value::Type::Text, "{\"a\": 1}", 0},
      {"'2025-01-02 03:04:05.123'::timestamp", Value::Type::Text, "2025-01-02 03:04:05.123", 2025},
      {"NULL::int8", Value::Type::Null, "", 0},
      {"NULL::text", Value::Type::Null, "", 0},
  };
  std::string sql = "SELECT ";
  for (size_t i = 0; i < std::size(cols); i++) sql += std::string(i ? ", " : "") + cols[i].expr;
  ASSERT_THAT(db_->Read([&](Conn& c) -> Error {
    auto st = c.Prepare(sql);
    if (!st.ok()) return st.error();
    auto r = st->Step();
    if (!r.ok()) return r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(st->ColumnCount(), static_cast<int>(std::size(cols)));
    for (size_t i = 0; i < std::size(cols); i++) {
      SCOPED_TRACE(cols[i].expr);
      const int col = static_cast<int>(i);
      EXPECT_EQ(st->ColumnType(col), cols[i].type);
      if (cols[i].type == Value::Type::Blob) {
        EXPECT_EQ(st->ColumnBlob(col), std::string("\0\xff", 2));
        EXPECT_EQ(st->Column(col).Text(), std::string("\0\xff", 2));
        continue;
      }
      EXPECT_EQ(st->ColumnText(col), cols[i].text);
      EXPECT_EQ(st->ColumnInt(col), cols[i].i);
    }
    EXPECT_EQ(st->ColumnReal(3), 1.5);
    EXPECT_EQ(st->ColumnReal(5), 3.25);
    r = st->Step();
    if (!r.ok()) return r.error();
    EXPECT_FALSE(*r);
    return Error();
  }),
              IsOk());
}

TEST_F(PostgresTest, ParametersAndCounts) {
  ASSERT_THAT(db_->Write([](Tx& tx) -> Error {
    // Booleans travel as 0/1, as on SQLite.
    auto st = tx.Prepare("INSERT INTO t (k, n, flag) VALUES (?, ?2, ?3)");
    if (!st.ok()) return st.error();
    EXPECT_EQ(st->ParamCount(), 3);
    for (int i = 0; i < 3; i++) {
      st->BindAll({"k" + std::to_string(i), i, i % 2 == 0});
      if (Error e = st->Exec()) return e;
      st->Reset();
    }
    if (Error e = tx.Exec("UPDATE t SET n = n + 10 WHERE n >= ?", {1})) return e;
    EXPECT_EQ(tx.conn().Changes(), 2);
    if (Error e = tx.Exec("SELECT count(*) FROM t")) return e;
    EXPECT_EQ(tx.conn().Changes(), 2) << "a SELECT leaves the count alone";
    EXPECT_EQ(tx.conn().LastInsertRowid(), 0);
    return Error();
  }),
              IsOk());
  int64_t evens = -1;
  ASSERT_THAT(db_->Read([&](Conn& c) -> Error {
    auto st = c.Prepare("SELECT count(*) FROM t WHERE flag = ? AND k <> '?'");
    if (!st.ok()) return st.error();
    st->BindAll({true});
    auto r = st->Step();
    if (!r.ok()) return r.error();
    evens = st->ColumnInt(0);
    return Error();
  }),
              IsOk());
  EXPECT_EQ(evens, 2);
  // A bind error is reported by the statement, never sent.
  Error err = db_->Write([](Tx& tx) {
    return tx.Exec("INSERT INTO t (k) VALUES (?)", {std::string("a\0b", 3)});
  });
  EXPECT_THAT(err, ErrorText("parameter 1: text with a NUL character cannot be stored"));
  err = db_->Write([](Tx& tx) { return tx.Exec("INSERT INTO t (k) VALUES (?)", {"x", "extra"}); });
  EXPECT_THAT(err, ErrorText("parameter 2 out of range: the statement has 1"));
}

// A statement that failed spoils its transaction on PostgreSQL: a callback that swallows the
// error and returns success gets an error, never a silent rollback.
TEST_F(PostgresTest, CommitOfAFailedTransactionIsAnError) {
  ASSERT_THAT(insert("a"), IsOk());
  Error err = db_->Write([](Tx& tx) -> Error {
    EXPECT_THAT(tx.Exec("INSERT INTO t (k) VALUES ('b')"), IsOk());
    EXPECT_TRUE(IsUniqueViolation(tx.Exec("INSERT INTO t (k) VALUES ('a')")));
    return Error();
  });
  EXPECT_THAT(err, ErrorText("the transaction was rolled back: a statement in it had failed"));
  auto k = keys();
  ASSERT_THAT(k, IsOk());
  EXPECT_EQ(*k, std::vector<std::string>{"a"});
  // A savepoint confines a failure to its level.
  ASSERT_THAT(db_->Write([](Tx& tx) -> Error {
    EXPECT_TRUE(tx.Nested([](Tx& sub) { return sub.Exec("INSERT INTO t (k) VALUES ('a')"); }));
    return tx.Exec("INSERT INTO t (k) VALUES ('c')");
  }),
              IsOk());
  k = keys();
  ASSERT_THAT(k, IsOk());
  EXPECT_EQ(*k, (std::vector<std::string>{"a", "c"}));
}

TEST_F(PostgresTest, QueryTimeoutHoldsForEveryStatementOfARead) {
  auto db = open(std::chrono::milliseconds(300));
  ASSERT_NE(db, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(db->Read([](Conn& c) { return c.Exec("SELECT pg_sleep(10)"); }), ErrorIs(ErrQueryTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Short statements one after another: none starts once the read's time is up.
  start = std::chrono::steady_clock::now();
  Error err = db->Read([](Conn& c) -> Error {
    for (int i = 0; i < 100; i++) {
      if (Error e = c.Exec("SELECT pg_sleep(0.05)")) return e;
    }
    return Error();
  });
  EXPECT_THAT(err, ErrorIs(ErrQueryTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A long statement late in a read gets only the time left, not a whole timeout of its own.
  db = open(std::chrono::milliseconds(1000));
  ASSERT_NE(db, nullptr);
  start = std::chrono::steady_clock::now();
  err = db->Read([](Conn& c) -> Error {
    if (Error e = c.Exec("SELECT pg_sleep(0.6)")) return e;
    return c.Exec("SELECT pg_sleep(10)");
  });
  EXPECT_THAT(err, ErrorIs(ErrQueryTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1450));
  // The next read has its whole time again.
  EXPECT_THAT(db->Read([](Conn& c) { return c.Exec("SELECT pg_sleep(0.5)"); }), IsOk());
  // Writes are not timed.
  EXPECT_THAT(db->Write([](Tx& tx) { return tx.Exec("SELECT pg_sleep(0.5)"); }), IsOk());
  EXPECT_THAT(db->Read([](Conn& c) { return c.Exec("SELECT 1"); }), IsOk());
}

// The server ends every session (a restart, or an operator): acknowledged writes stay, calls
// while the database cannot be reached fail with an error naming the cause, and calls after it
// is back succeed on new connections.
TEST_F(PostgresTest, ReconnectsAfterTheServerDropsItsSessions) {
  ASSERT_THAT(insert("before"), IsOk());
  ASSERT_THAT(keys(), IsOk());  // a reader in the pool

  // Idle connections found closed are replaced without the caller noticing.
  terminateSessions();
  ASSERT_THAT(insert("after idle drop"), IsOk());
  ASSERT_THAT(keys(), IsOk());

  // A session that dies under a running transaction: that call fails, the next one works.
  Error err = db_->Write([&](Tx& tx) -> Error {
    if (Error e = tx.Exec("INSERT INTO t (k) VALUES ('lost')")) return e;
    terminateSessions();
    return tx.Exec("INSERT INTO t (k) VALUES ('lost too')");
  });
  EXPECT_THAT(err, ErrorIs(ErrConnectionLost));
  EXPECT_EQ(err.Text().rfind("database connection lost: ", 0), 0u) << err.Text();

  // The database cannot be reached: every call fails at once, saying why.
  allowConnections(false);
  terminateSessions();
  auto start = std::chrono::steady_clock::now();
  err = insert("during");
  EXPECT_THAT(err, ErrorIs(ErrConnectionLost));
  EXPECT_EQ(err.Text().rfind("connecting to the database: connection to server at \"127.0.0.1\", port ", 0), 0u)
      << err.Text();
  EXPECT_NE(err.Text().find("is not currently accepting connections"), std::string::npos) << err.Text();
  auto r = keys();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ErrorIs(ErrConnectionLost));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  allowConnections(true);
  ASSERT_THAT(insert("after"), IsOk());
  r = keys();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, (std::vector<std::string>{"after", "after idle drop", "before"}));
}

}  // namespace
}  // namespace ormund::db

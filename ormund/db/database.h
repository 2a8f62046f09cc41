// Database: the host's data store, on one of two engines chosen when it is opened.
//   - SQLite (Options::path, the default): one data file (data.db, auxiliary.db) opened with the
//     host's connection pragmas (busy_timeout 10000, WAL, journal_size_limit 200000000,
//     synchronous NORMAL, foreign_keys ON, temp_store MEMORY, cache_size -16000). Readers keep a
//     cache of 2 MiB and no mapping; a background checkpointer copies the log back.
//   - PostgreSQL (Options::url, postgres:// or postgresql://): libpq connections to one database.
//     Statements keep SQLite's `?` / `?N` parameters (rewritten to `$N` before they reach the
//     server). A connection found broken (server restarted, backend terminated) is dropped and a
//     new one opened on next use; the call that found it fails with ErrConnectionLost.
// Either way it owns one writer connection, through which every write goes inside a transaction
// (Write), and a pool of reader connections (Read) whose statements are cut off after the query
// timeout; idle readers close after the idle timeout. Statements are prepared once per
// connection and cached. engine() says which engine a Database runs on, for code that has to
// pick its SQL.
//
// Transactions nest by handing the Tx down: Write(fn, &tx) or tx.Nested(fn) runs fn inside a
// SAVEPOINT of tx, so a caller such as the migration runner can run many operations in one
// transaction. Hooks registered with Tx::OnCommit run after the outermost COMMIT, Tx::OnRollback
// hooks when the level they were registered on (or any enclosing level) is rolled back.
//
// Every value reaches SQL as a bound parameter (Stmt::Bind*). Identifiers are the caller's concern:
// QuoteIdent() double-quotes one, IsSafeIdent() says whether it is letters, digits and underscores.
//
// Threads: a Database is shared by all threads. Write() serialises writers on one mutex; a thread
// that already runs a Write and calls Write/Read again without a Tx gets the innermost open Tx of
// that thread (never a deadlock, and reads see its uncommitted changes). A Conn, Stmt or Tx is
// borrowed by one thread for the duration of the callback that received it and must not escape it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ormund/db/commit_mark.h"
#include "ormund/db/engine.h"
#include "ormund/util/error.h"
#include "ormund/util/result.h"

struct sqlite3;

namespace ormund::db {

namespace detail {
class StmtBackend;
}

// The error of a query that found no row where one was expected.
inline const Error ErrNoRows = Error::New("sql: no rows in result set");
// Wrapped by the error of a statement that the query timeout interrupted.
inline const Error ErrQueryTimeout = Error::New("query timeout");

// Wrapped by the error of a call that found its PostgreSQL connection broken (the server went
// away or ended the session). The connection is dropped; the next call opens a new one. A write
// that failed this way is never retried: its COMMIT may or may not have happened.
inline const Error ErrConnectionLost = Error::New("database connection lost");

// The SQLite result codes of an error that SQLite reported; find it with As<SqliteError>(err).
struct SqliteError {
  int code = 0;      // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended = 0;  // extended result code
};

// The SQLSTATE of an error that PostgreSQL (or libpq) reported, e.g. "23505" for a unique
// violation, "57014" for a cancelled statement; find it with As<PostgresError>(err).
struct PostgresError {
  std::string sqlstate;
};

// True when err comes from a UNIQUE (or primary key) constraint, on either engine.
bool IsUniqueViolation(const Error& err);

// One SQL value: a parameter to bind or a column read back.
class Value {
 public:
  enum class Type { Null, Int, Real, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : type_(Type::Int), i_(b ? 1 : 0) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I i) : type_(Type::Int), i_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : type_(Type::Real), d_(d) {}                   // NOLINT
  Value(std::string s) : type_(Type::Text), s_(std::move(s)) {}   // NOLINT
  Value(std::string_view s) : type_(Type::Text), s_(s) {}         // NOLINT
  Value(const char* s) : type_(Type::Text), s_(s ? s : "") {}     // NOLINT
  static Value Blob(std::string bytes) {
    Value v(std::move(bytes));
    v.type_ = Type::Blob;
    return v;
  }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  int64_t Int() const { return type_ == Type::Real ? static_cast<int64_t>(d_) : i_; }
  double Real() const { return type_ == Type::Int ? static_cast<double>(i_) : d_; }
  const std::string& Text() const { return s_; }  // text or blob bytes; "" otherwise

 private:
  Type type_ = Type::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

struct Options {
  std::string path;                               // SQLite: the data file; created when missing
  // PostgreSQL: a libpq URL (postgres://user:password@host:port/dbname?params). When set, path
  // is not used. It may carry a password: never log or show it (see RedactUrl).
  std::string url;
  int maxOpen = 120;                              // reader connections open at most
  int maxIdle = 15;                               // idle reader connections kept
  // A reader idle for this long is closed (by a thread of the pool, also when no read follows),
  // so that the connections, caches and mappings of a busy spell do not outlive it.
  std::chrono::milliseconds idleTimeout{5000};
  // Reads through Read(); 0: none. SQLite: the whole callback is interrupted at the deadline.
  // PostgreSQL: no statement starts after it, and each one's statement_timeout is the time left
  // (give or take a tenth of the timeout, to spare a round trip per statement).
  std::chrono::milliseconds queryTimeout{30000};
  int checkpointPages = 1000;                     // SQLite: log size that starts a background checkpoint
  // When set, called after every statement of every connection with the statement's SQL (its
  // parameters as placeholders, never their values) and its running time.
  std::function<void(std::string_view sql, std::chrono::nanoseconds elapsed)> trace;
};

class Conn;

// A prepared statement borrowed from a connection's cache. It is reset and returned to the cache
// when destroyed; it must not outlive the callback that gave its connection. Parameter and column
// indexes follow SQLite: parameters count from 1, columns from 0. A bind error is kept and reported
// by the next Step/Exec. On PostgreSQL the first Step runs the statement and fetches its whole
// result; column types are mapped onto Value::Type (integers and booleans: Int, floating and
// numeric: Real, bytea: Blob, everything else: Text).
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int index, const Value& v);
  Stmt& BindText(int index, std::string_view s);
  // BindText without copying s, which must stay unchanged until the statement has run (for a
  // caller binding many texts it holds anyway, such as a batch of log rows).
  Stmt& BindTextRef(int index, std::string_view s);
  Stmt& BindBlob(int index, std::string_view bytes);
  Stmt& BindInt(int index, int64_t i);
  Stmt& BindReal(int index, double d);
  Stmt& BindNull(int index);
  // Binds values to parameters 1..n.
  Stmt& BindAll(std::initializer_list<Value> values);
  Stmt& BindAll(const std::vector<Value>& values);
  // The index of a named parameter (":name", "@name", "$name"), 0 when there is none (always 0
  // on PostgreSQL, which takes only `?` and `?N`).
  int ParamIndex(const char* name) const;
  int ParamCount() const;

  // Advances to the next row: true when there is one, false when the statement is done.
  Result<bool> Step();
  // Runs the statement to its end, ignoring rows.
  Error Exec();
  // Clears the bindings and rewinds, ready for new parameters.
  void Reset();

  int ColumnCount() const;
  const char* ColumnName(int col) const;
  Value::Type ColumnType(int col) const;
  bool IsNull(int col) const { return ColumnType(col) == Value::Type::Null; }
  // Text of a column; valid until the next Step or Reset. NULL reads as "".
  std::string_view ColumnText(int col) const;
  std::string_view ColumnBlob(int col) const;
  int64_t ColumnInt(int col) const;
  double ColumnReal(int col) const;
  Value Column(int col) const;

  // The SQL as the caller wrote it.
  std::string_view Sql() const;

 private:
  friend class detail::StmtBackend;
  explicit Stmt(detail::StmtBackend* impl) : impl_(impl) {}
  detail::StmtBackend* impl_;  // the engine's statement; handed back to it when destroyed
};

// One connection with its statement cache, of either engine. Borrowed, never owned, by callers.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn();

  // A statement for sql, prepared on first use and cached. If the cached statement is in use (the
  // same SQL running nested), a fresh uncached one is prepared.
  virtual Result<Stmt> Prepare(std::string_view sql) = 0;
  // Prepares sql, binds args to parameters 1..n and runs it to the end.
  Error Exec(std::string_view sql, std::initializer_list<Value> args = {});
  Error Exec(std::string_view sql, const std::vector<Value>& args);
  // Runs one or more statements without parameters (schema scripts, PRAGMAs).
  virtual Error ExecScript(std::string_view sql) = 0;

  virtual int64_t Changes() const = 0;  // rows changed by the last INSERT/UPDATE/DELETE
  // SQLite's rowid of the last INSERT. PostgreSQL has no such thing: there it is always 0 (use
  // INSERT ... RETURNING).
  virtual int64_t LastInsertRowid() const = 0;
  virtual bool InTransaction() const = 0;
  virtual Engine engine() const = 0;

  // The SQLite handle, for code that needs the C API (rare); nullptr on PostgreSQL.
  virtual sqlite3* raw() const { return nullptr; }
  // A number no other connection of this process has had: for state kept per connection
  // outside it (an address may be reused by a later connection).
  uint64_t id() const { return id_; }
  // A connection of the reader pool (read-only: it never commits anything).
  bool reader() const { return reader_; }

 protected:
  Conn();

 private:
  friend class Database;
  // What Database asks of its connections.
  virtual Error begin() = 0;
  virtual Error commit() = 0;
  virtual void rollback() = 0;
  // Readers: the end of the current Read (zero: none).
  virtual void setDeadline(std::chrono::steady_clock::time_point) {}
  // True when the connection can no longer be used; with probe, also checks whether the server
  // has closed it while it sat idle.
  virtual bool broken(bool /*probe*/) { return false; }

  std::chrono::steady_clock::time_point idleSince_{};
  uint64_t id_;
  bool reader_ = false;
};

class Database;

// A transaction level on the writer connection: the outermost one (BEGIN IMMEDIATE on SQLite,
// BEGIN at READ COMMITTED on PostgreSQL) or a savepoint inside it. Handed to the Write
// callback; pass it down to nest further work.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Conn& conn() { return conn_; }
  Database& db() { return db_; }
  Result<Stmt> Prepare(std::string_view sql) { return conn_.Prepare(sql); }
  Error Exec(std::string_view sql, std::initializer_list<Value> args = {}) {
    return conn_.Exec(sql, args);
  }
  // Runs fn in a savepoint of this transaction; its changes stay only when fn returns no error.
  Error Nested(const std::function<Error(Tx&)>& fn);

  // fn runs once, after the outermost transaction has committed (never when it rolls back).
  void OnCommit(std::function<void()> fn);
  // fn runs when this level, or a level that encloses it, is rolled back.
  void OnRollback(std::function<void()> fn);

  int depth() const { return depth_; }  // 0 for the outermost transaction

 private:
  friend class Database;
  Tx(Database& db, Conn& conn, Tx* parent, int depth)
      : db_(db), conn_(conn), parent_(parent), depth_(depth) {}
  Database& db_;
  Conn& conn_;
  Tx* parent_;
  int depth_;
  std::vector<std::function<void()>> onCommit_;
  std::vector<std::function<void()>> onRollback_;
};


class Database {
 public:
  // Opens (creating when missing) the data file and its writer connection; with opts.url, connects
  // to that PostgreSQL database instead.
  static Result<std::unique_ptr<Database>> Open(Options opts);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn in a transaction on the writer connection: BEGIN, fn, COMMIT, then the commit hooks;
  // when fn (or COMMIT) fails, ROLLBACK, the rollback hooks, and fn's error is returned. With a
  // parent (or when this thread already runs a Write), fn runs in a savepoint of that transaction
  // instead. On PostgreSQL a failed statement spoils the rest of its transaction level: fn should
  // return the error (a COMMIT the server turns into a rollback is reported as an error).
  Error Write(const std::function<Error(Tx&)>& fn, Tx* parent = nullptr);

  // Runs fn on a reader connection with the query timeout. With tx (or when this thread runs a
  // Write), fn runs on the writer connection instead and sees the uncommitted changes, untimed.
  Error Read(const std::function<Error(Conn&)>& fn, Tx* tx = nullptr);

  // Reader connections open now, idle or in use (for tests and monitoring).
  int OpenReaders() const;

  // Runs fn while holding the schema lock of the database, which every process sharing it takes
  // around its start-up schema work (helper functions, host tables, migrations), so that nodes
  // starting at once on an empty database apply that work once, one after the other. PostgreSQL:
  // a session advisory lock on a fixed key, taken (waiting as long as it takes) on a connection
  // of its own and released after fn; fn's own statements use the usual connections. SQLite:
  // one process owns the file, fn runs directly. A call nested in another on the same thread
  // runs fn directly.
  Error WithSchemaLock(const std::function<Error()>& fn);

  Engine engine() const;
  // The mark of what is committed now (see CommitMark): on SQLite in WAL mode, a copy of the WAL
  // index header, read with no lock; nullopt on PostgreSQL and when no mark can be read (the
  // caller then reads the database). Take it before a read whose answer is kept under it: the
  // read sees at least what the mark says, and an equal mark later means nothing changed since.
  std::optional<CommitMark> Mark() const;
  // The SQLite data file; "" on PostgreSQL.
  const std::string& path() const { return opts_.path; }
  // The PostgreSQL URL it was opened with (may hold a password: see RedactUrl); "" on SQLite.
  const std::string& url() const { return opts_.url; }
  std::chrono::milliseconds queryTimeout() const { return opts_.queryTimeout; }

 private:
  struct Impl;
  explicit Database(Options opts);
  Error runLevel(Tx& tx, const std::function<Error(Tx&)>& fn);
  Error writerReady();  // opens the writer again when it was found broken
  Result<std::unique_ptr<Conn>> acquireReader();
  void releaseReader(std::unique_ptr<Conn> c);
  void reapIdleReaders();  // the reaper thread's loop

  Options opts_;
  std::unique_ptr<Conn> writer_;
  std::unique_ptr<Impl> impl_;  // writer lock and owner, reader pool
  friend class Tx;
};

// "name" with inner double quotes doubled. Callers still validate identifiers from definitions.
std::string QuoteIdent(std::string_view name);
// A database URL with any password replaced by "***", fit for logs and messages.
std::string RedactUrl(std::string_view url);
// True for a postgres:// or postgresql:// URL.
bool IsPostgresUrl(std::string_view url);
// True when s is non-empty and only ASCII letters, digits and underscores.
bool IsSafeIdent(std::string_view s);

}  // namespace ormund::db

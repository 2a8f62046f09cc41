// The PostgreSQL engine: PgConn (one libpq connection with its statement cache), PgStmt (one
// execution of a prepared statement) and the driver that opens them.
//
// A statement is prepared on the server once per connection (PQprepare, named "lpN") and cached
// by its SQL text, as on SQLite. Parameters go as text (blobs in binary) and the server infers
// their types from the statement. The first Step runs the statement and fetches its whole
// result: the callers page their lists, and a fetched result leaves the connection free for the
// statements they run while stepping (a nested lookup per row), which libpq's single-row mode
// would forbid.
//
// A connection is broken when libpq says so, when the server sends a connection-level SQLSTATE
// (class 08, or 57P01..57P03 for a shutdown), or when it is found readable while idle (the server
// ends idle sessions with a message and a close). Database drops broken connections.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ormund/db/detail/driver.h"
#include "ormund/db/detail/pg_connect.h"
#include "ormund/db/detail/placeholders.h"
#include "ormund/db/detail/stmt_backend.h"

namespace ormund::db::detail {

namespace {

constexpr size_t kMaxCachedStatements = 256;

// Type OIDs of the result columns that do not read as text (pg_type.h).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

Value::Type typeOfOid(Oid t) {
  switch (t) {
    case kInt2: case kInt4: case kInt8: case kOid: case kBool: return Value::Type::Int;
    case kFloat4: case kFloat8: case kNumeric: return Value::Type::Real;
    case kBytea: return Value::Type::Blob;
    default: return Value::Type::Text;
  }
}

using Trace = std::function<void(std::string_view, std::chrono::nanoseconds)>;

// PostgreSQL refuses to run a prepared statement whose result columns have changed since it was
// prepared ("cached plan must not change result type": a SELECT * after ALTER TABLE). This
// number goes up whenever a connection of this process changes a table's shape, and again when
// that change commits or rolls back; a connection that sees it changed forgets its prepared
// statements before preparing the next one. Changes made by other processes are caught per
// statement instead (PgStmt::run prepares it again when outside a transaction).
std::atomic<uint64_t> schemaGeneration{1};

// Whether sql (a statement or a script) may change the shape of a table.
bool changesSchema(std::string_view sql) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  for (std::string_view word : {"ALTER ", "DROP ", "CREATE "}) {
    for (size_t i = 0; i + word.size() <= sql.size(); ++i) {
      size_t k = 0;
      while (k < word.size() && upper(sql[i + k]) == word[k]) ++k;
      if (k == word.size()) return true;
    }
  }
  return false;
}

bool isStalePlan(const PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return state && std::strcmp(state, "0A000") == 0;
}

class PgStmt;

class PgConn final : public Conn {
 public:
  static Result<std::unique_ptr<PgConn>> Open(const Options& opts, bool reader);
  ~PgConn() override;

  Result<Stmt> Prepare(std::string_view sql) override;
  Error ExecScript(std::string_view sql) override;
  int64_t Changes() const override { return changes_; }
  int64_t LastInsertRowid() const override { return 0; }
  bool InTransaction() const override {
    auto s = PQtransactionStatus(pg_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }
  Engine engine() const override { return Engine::Postgres; }

  // The error of a failed command (res may be null); marks the connection broken when the
  // failure is the connection's.
  Error errorFrom(const PGresult* res);
  // Before each statement of a Read: ErrQueryTimeout once the read's time is up (no statement
  // starts after it); otherwise keeps the session's statement_timeout within a tenth of the
  // query timeout of the time left, so that the last statement cannot run on long past it.
  Error arm();
  // Runs a command without parameters; its result's status must be ok.
  Error simple(const char* sql);
  void noteCommand(const PGresult* res);
  void trace(std::string_view sql, std::chrono::steady_clock::time_point start) const {
    if (trace_) (*trace_)(sql, std::chrono::steady_clock::now() - start);
  }
  Error lostError() const {
    return Error::WithPayload("database connection lost: the connection was closed",
                              PostgresError{"08003"}, ErrConnectionLost);
  }

  PGconn* pg() const { return pg_; }
  bool isBroken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }
  // A statement that may change a table's shape is about to run (see schemaGeneration).
  void noteSchemaChange() {
    schemaChanged_ = true;
    schemaGeneration.fetch_add(1);
  }

 private:
  friend class PgStmt;
  explicit PgConn(PGconn* pg) : pg_(pg) {}
  Error begin() override { return simple("BEGIN"); }
  Error commit() override;
  void rollback() override {
    (void)simple("ROLLBACK");
    endOfTransaction();
  }
  // A transaction that changed a table's shape has ended: its change is now seen (or undone) by
  // every connection.
  void endOfTransaction() {
    if (!schemaChanged_) return;
    schemaChanged_ = false;
    schemaGeneration.fetch_add(1);
  }
  void setDeadline(std::chrono::steady_clock::time_point d) override { deadline_ = d; }
  bool broken(bool probe) override;
  // Forgets the idle prepared statements: all of them, or (full) only when the cache is full.
  void evict(bool all);

  PGconn* pg_;
  std::unordered_map<std::string, std::unique_ptr<PgStmt>> cache_;
  uint64_t nextName_ = 0;
  int64_t changes_ = 0;
  bool broken_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  int64_t queryTimeoutMs_ = 0;  // readers: the query timeout
  int64_t timeoutMs_ = 0;       // the session's statement_timeout now
  const Trace* trace_ = nullptr;
  uint64_t seenGeneration_ = 0;  // schemaGeneration when the cache was last known fresh
  bool schemaChanged_ = false;   // this transaction ran a statement that may change a table
};

class PgStmt final : public StmtBackend {
 public:
  PgStmt(PgConn* conn, std::string sql, std::string name, int params, bool cached)
      : conn_(conn), sql_(std::move(sql)), name_(std::move(name)), values_(params),
        binary_(params, 0), cached_(cached) {}
  ~PgStmt() override { clearResult(); }

  void Release() override {
    Reset();
    if (cached_) {
      inUse_ = false;
    } else {
      delete this;
    }
  }

  void BindText(int index, std::string_view s, bool) override {
    // Text parameters travel NUL-terminated: a NUL inside would cut the value short.
    if (s.find('\0') != std::string_view::npos) {
      return fail(Errorf("parameter %d: text with a NUL character cannot be stored", index));
    }
    set(index, std::string(s), false);
  }
  void BindBlob(int index, std::string_view b) override { set(index, std::string(b), true); }
  void BindInt(int index, int64_t i) override { set(index, std::to_string(i), false); }
  void BindReal(int index, double d) override {
    if (std::isnan(d)) return set(index, "NaN", false);
    if (std::isinf(d)) return set(index, d > 0 ? "Infinity" : "-Infinity", false);
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest form that reads back exactly
    set(index, std::string(buf, r.ptr), false);
  }
  void BindNull(int index) override {
    if (!inRange(index)) return;
    values_[index - 1].reset();
    binary_[index - 1] = 0;
  }
  int ParamIndex(const char*) const override { return 0; }
  int ParamCount() const override { return static_cast<int>(values_.size()); }

  Result<bool> Step() override {
    if (bindErr_) return bindErr_;
    if (!res_ || done_) {
      if (Error err = run()) return err;
    }
    if (++row_ < PQntuples(res_)) return true;
    done_ = true;
    return false;
  }

  void Reset() override {
    clearResult();
    for (auto& v : values_) v.reset();
    std::fill(binary_.begin(), binary_.end(), 0);
    bindErr_ = Error();
  }

  int ColumnCount() const override { return res_ ? PQnfields(res_) : 0; }
  const char* ColumnName(int col) const override {
    const char* n = res_ ? PQfname(res_, col) : nullptr;
    return n ? n : "";
  }
  Value::Type ColumnType(int col) const override {
    if (!onRow(col) || PQgetisnull(res_, row_, col)) return Value::Type::Null;
    return typeOfOid(PQftype(res_, col));
  }
  std::string_view ColumnText(int col) const override {
    if (!onRow(col) || PQgetisnull(res_, row_, col)) return {};
    const Oid t = PQftype(res_, col);
    const char* v = PQgetvalue(res_, row_, col);
    if (t == kBool) return v[0] == 't' ? "1" : "0";
    if (t == kBytea) return decoded(col, v);
    return {v, static_cast<size_t>(PQgetlength(res_, row_, col))};
  }
  std::string_view ColumnBlob(int col) const override { return ColumnText(col); }
  int64_t ColumnInt(int col) const override {
    if (!onRow(col) || PQgetisnull(res_, row_, col)) return 0;
    const Oid t = PQftype(res_, col);
    const char* v = PQgetvalue(res_, row_, col);
    if (t == kBool) return v[0] == 't' ? 1 : 0;
    if (t == kFloat4 || t == kFloat8 || t == kNumeric) {
      double d = std::strtod(v, nullptr);
      return std::isfinite(d) ? static_cast<int64_t>(d) : 0;
    }
    return std::strtoll(v, nullptr, 10);  // a leading number of a text, as SQLite reads it
  }
  double ColumnReal(int col) const override {
    if (!onRow(col) || PQgetisnull(res_, row_, col)) return 0;
    const char* v = PQgetvalue(res_, row_, col);
    if (PQftype(res_, col) == kBool) return v[0] == 't' ? 1 : 0;
    return std::strtod(v, nullptr);
  }
  std::string_view Sql() const override { return sql_; }

 private:
  friend class PgConn;

  bool inRange(int index) {
    if (index >= 1 && index <= static_cast<int>(values_.size())) return true;
    fail(Errorf("parameter %d out of range: the statement has %d", index,
                static_cast<int>(values_.size())));
    return false;
  }
  void fail(Error err) {
    if (!bindErr_) bindErr_ = std::move(err);
  }
  void set(int index, std::string v, bool binary) {
    if (!inRange(index)) return;
    // New parameters after a run make the next Step run the statement again.
    if (res_) clearResult();
    values_[index - 1] = std::move(v);
    binary_[index - 1] = binary ? 1 : 0;
  }
  bool onRow(int col) const {
    return res_ && row_ >= 0 && row_ < PQntuples(res_) && col >= 0 && col < PQnfields(res_);
  }
  std::string_view decoded(int col, const char* v) const {
    if (decodedRow_.size() != static_cast<size_t>(PQnfields(res_))) {
      decodedRow_.assign(PQnfields(res_), -1);
      decoded_.assign(PQnfields(res_), std::string());
    }
    if (decodedRow_[col] != row_) {
      size_t n = 0;
      unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
      decoded_[col].assign(b ? reinterpret_cast<const char*>(b) : "", b ? n : 0);
      PQfreemem(b);
      decodedRow_[col] = row_;
    }
    return decoded_[col];
  }
  void clearResult() {
    if (res_) PQclear(res_);
    res_ = nullptr;
    row_ = -1;
    done_ = false;
    decodedRow_.clear();
  }

  Error run() {
    clearResult();
    if (conn_->isBroken()) return conn_->lostError();
    if (Error err = conn_->arm()) return err;
    const int n = static_cast<int>(values_.size());
    std::vector<const char*> vals(n);
    std::vector<int> lens(n);
    for (int i = 0; i < n; i++) {
      vals[i] = values_[i] ? values_[i]->c_str() : nullptr;
      lens[i] = values_[i] ? static_cast<int>(values_[i]->size()) : 0;
    }
    if (schema_) conn_->noteSchemaChange();
    const bool inTransaction = PQtransactionStatus(conn_->pg()) != PQTRANS_IDLE;
    const auto start = std::chrono::steady_clock::now();
    PGresult* res = PQexecPrepared(conn_->pg(), name_.c_str(), n, vals.data(), lens.data(),
                                   binary_.data(), 0);
    conn_->trace(sql_, start);
    if (!inTransaction && isStalePlan(res) && prepareAgain()) {
      // Another process changed the table since this statement was prepared; outside a
      // transaction nothing was spoilt, so it runs once more, prepared again.
      PQclear(res);
      res = PQexecPrepared(conn_->pg(), name_.c_str(), n, vals.data(), lens.data(), binary_.data(), 0);
      conn_->trace(sql_, start);
    }
    const auto st = PQresultStatus(res);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      Error err = conn_->errorFrom(res);
      PQclear(res);
      return err;
    }
    conn_->noteCommand(res);
    res_ = res;
    return Error();
  }

  // Replaces the server's statement of this name with a fresh preparation of the same SQL.
  bool prepareAgain() {
    auto rewritten = RewritePlaceholders(sql_);
    if (!rewritten.ok()) return false;
    PGresult* d = PQexec(conn_->pg(), ("DEALLOCATE " + name_).c_str());
    PQclear(d);
    PGresult* p = PQprepare(conn_->pg(), name_.c_str(), rewritten->sql.c_str(), 0, nullptr);
    const bool ok = PQresultStatus(p) == PGRES_COMMAND_OK;
    PQclear(p);
    return ok;
  }

  PgConn* conn_;
  std::string sql_;   // as the caller wrote it
  std::string name_;  // of the server's prepared statement
  std::vector<std::optional<std::string>> values_;
  std::vector<int> binary_;  // per parameter: 1 for a blob
  bool cached_;
  bool schema_ = changesSchema(sql_);  // may change a table's shape
  bool inUse_ = false;
  Error bindErr_;
  PGresult* res_ = nullptr;
  int row_ = -1;
  bool done_ = false;
  mutable std::vector<int> decodedRow_;  // per column: the row whose bytea decoded_ holds
  mutable std::vector<std::string> decoded_;
};

// ---- PgConn ----

Result<std::unique_ptr<PgConn>> PgConn::Open(const Options& opts, bool reader) {
  // Readers refuse writes and stop a statement at the query timeout; the writer is never timed
  // (as on SQLite). Defaults before the URL (which may override them), ours after it.
  std::string options = "-c statement_timeout=" +
                        std::to_string(reader ? opts.queryTimeout.count() : 0);
  if (reader) options += " -c default_transaction_read_only=on";
  const char* keys[] = {"connect_timeout", "application_name", "dbname", "client_encoding",
                        "options", nullptr};
  const char* vals[] = {"10", "ormund", opts.url.c_str(), "UTF8", options.c_str(), nullptr};
  auto pg = PgConnect(keys, vals);
  if (!pg.ok()) return pg.error();
  std::unique_ptr<PgConn> c(new PgConn(*pg));
  if (reader) c->queryTimeoutMs_ = c->timeoutMs_ = opts.queryTimeout.count();
  if (opts.trace) c->trace_ = &opts.trace;
  return c;
}

PgConn::~PgConn() {
  cache_.clear();
  PQfinish(pg_);
}

Error PgConn::errorFrom(const PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string sqlstate = state ? state : "";
  std::string text = primary ? primary : PgFirstLine(res ? PQresultErrorMessage(res) : nullptr);
  if (!primary && text == "unknown error") text = PgFirstLine(PQerrorMessage(pg_));
  if (PQstatus(pg_) != CONNECTION_OK || PgConnectionLevel(sqlstate)) {
    broken_ = true;
    if (sqlstate.empty()) sqlstate = "08006";
    return Error::WithPayload("database connection lost: " + text, PostgresError{sqlstate},
                              ErrConnectionLost);
  }
  if (sqlstate == "57014" && deadline_.time_since_epoch().count() != 0) {
    return Error::WithPayload(std::move(text), PostgresError{sqlstate}, ErrQueryTimeout);
  }
  return Error::WithPayload(std::move(text), PostgresError{sqlstate});
}

Error PgConn::arm() {
  if (deadline_.time_since_epoch().count() == 0) return Error();
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_) {
    return Error::WithPayload("canceling statement due to statement timeout",
                              PostgresError{"57014"}, ErrQueryTimeout);
  }
  const int64_t left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
  const int64_t slack = std::max<int64_t>(queryTimeoutMs_ / 10, 1);
  if (timeoutMs_ > left + slack || timeoutMs_ < left - slack) {
    // A round trip, taken only by reads that outlast a tenth of the timeout (and by the next
    // read of the connection, to put the full time back).
    if (Error err = simple(("SET statement_timeout = " + std::to_string(left)).c_str())) return err;
    timeoutMs_ = left;
  }
  return Error();
}

void PgConn::noteCommand(const PGresult* res) {
  // As SQLite's changes(): only the statements that change rows set it.
  const char* status = PQcmdStatus(const_cast<PGresult*>(res));
  for (const char* verb : {"INSERT", "UPDATE", "DELETE", "MERGE"}) {
    if (std::strncmp(status, verb, std::strlen(verb)) == 0) {
      changes_ = std::strtoll(PQcmdTuples(const_cast<PGresult*>(res)), nullptr, 10);
      return;
    }
  }
}

Error PgConn::simple(const char* sql) {
  if (isBroken()) return lostError();
  const auto start = std::chrono::steady_clock::now();
  PGresult* res = PQexec(pg_, sql);
  trace(sql, start);
  const auto st = PQresultStatus(res);
  Error err;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = errorFrom(res);
  PQclear(res);
  return err;
}

Error PgConn::commit() {
  if (isBroken()) return lostError();
  const auto start = std::chrono::steady_clock::now();
  PGresult* res = PQexec(pg_, "COMMIT");
  trace("COMMIT", start);
  Error err;
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    err = errorFrom(res);
  } else if (std::strcmp(PQcmdStatus(res), "ROLLBACK") == 0) {
    // The server ends a transaction in which a statement failed with a rollback, and says so
    // only in the command tag: reported, never taken for a commit.
    err = Error::WithPayload("the transaction was rolled back: a statement in it had failed",
                             PostgresError{"25P02"});
  }
  PQclear(res);
  endOfTransaction();
  return err;
}

bool PgConn::broken(bool probe) {
  if (isBroken()) return true;
  if (!probe) return false;
  // Idle, nothing is owed to us: anything to read is the server ending the session.
  pollfd p{PQsocket(pg_), POLLIN, 0};
  if (p.fd < 0 || poll(&p, 1, 0) != 0) broken_ = true;
  return broken_;
}

void PgConn::evict(bool all) {
  if (!all && cache_.size() < kMaxCachedStatements) return;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second->inUse_) {
      ++it;
      continue;
    }
    // DEALLOCATE outside a failed transaction only; otherwise the name stays taken (harmless).
    if (PQtransactionStatus(pg_) != PQTRANS_INERROR) {
      (void)simple(("DEALLOCATE " + it->second->name_).c_str());
    }
    it = cache_.erase(it);
  }
}

Result<Stmt> PgConn::Prepare(std::string_view sql) {
  if (const uint64_t gen = schemaGeneration.load(); gen != seenGeneration_) {
    if (!cache_.empty() && !isBroken()) evict(true);
    seenGeneration_ = gen;
  }
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    PgStmt* cached = it->second.get();
    if (!cached->inUse_) {
      cached->inUse_ = true;
      return cached->Wrap();
    }
    // The cached one is running (the same SQL nested): the server's statement is shared, the
    // result is not.
    auto* st = new PgStmt(this, cached->sql_, cached->name_, cached->ParamCount(), false);
    return st->Wrap();
  }
  if (isBroken()) return lostError();
  auto rewritten = RewritePlaceholders(sql);
  if (!rewritten.ok()) return rewritten.error();
  if (rewritten->sql.find_first_not_of(" \t\r\n;") == std::string::npos) {
    return Error::New("empty statement");
  }
  evict(false);
  std::string name = "lp" + std::to_string(++nextName_);
  PGresult* res = PQprepare(pg_, name.c_str(), rewritten->sql.c_str(), 0, nullptr);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    Error err = errorFrom(res);
    PQclear(res);
    return err;
  }
  PQclear(res);
  auto st = std::make_unique<PgStmt>(this, std::string(sql), std::move(name), rewritten->params, true);
  st->inUse_ = true;
  PgStmt* raw = st.get();
  cache_.emplace(std::string(sql), std::move(st));
  return raw->Wrap();
}

Error PgConn::ExecScript(std::string_view sql) {
  if (isBroken()) return lostError();
  if (Error err = arm()) return err;
  if (changesSchema(sql)) noteSchemaChange();
  const auto start = std::chrono::steady_clock::now();
  PGresult* res = PQexec(pg_, std::string(sql).c_str());
  trace(sql, start);
  const auto st = PQresultStatus(res);
  Error err;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    err = errorFrom(res);
  } else {
    noteCommand(res);
  }
  PQclear(res);
  return err;
}

class PostgresDriver final : public Driver {
 public:
  explicit PostgresDriver(const Options& opts) : opts_(opts) {}
  Engine engine() const override { return Engine::Postgres; }
  Result<std::unique_ptr<Conn>> Open(bool reader) override {
    auto c = PgConn::Open(opts_, reader);
    if (!c.ok()) return c.error();
    return std::unique_ptr<Conn>(std::move(*c));
  }

 private:
  const Options& opts_;
};

}  // namespace

std::unique_ptr<Driver> NewPostgresDriver(const Options& opts) {
  return std::make_unique<PostgresDriver>(opts);
}

}  // namespace ormund::db::detail

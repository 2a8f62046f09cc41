#include "ormund/db/detail/sqlite_conn.h"

#include <sqlite3.h>

#include <atomic>
#include <string_view>

#include "ormund/db/checkpointer.h"
#include "ormund/db/detail/driver.h"
#include "ormund/db/detail/wal_index.h"

namespace ormund::db::detail {

namespace {

constexpr size_t kMaxCachedStatements = 256;

// The connection parameters of every data file.
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 10000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA journal_size_limit = 200000000;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -16000;";  // the writer's default: Options::writerCacheKiB

// What readers add to them: a small page cache of their own, and no mapping of the data file.
// A reader that finds the file changed since its last transaction drops its cache, and with a
// mapping it also unmaps the whole file (a TLB shoot-down on every core the process runs on) and
// faults the pages back in one by one. Under a steady stream of commits (the pipeline, the
// request log) that happened on nearly every read: the pipeline spent 25% more CPU per link with
// the mapping than with plain reads through the OS page cache.
constexpr const char* kReaderPragmas =
    "PRAGMA query_only = 1;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA cache_size = -2048;";

Value::Type typeOf(int t) {
  switch (t) {
    case SQLITE_INTEGER: return Value::Type::Int;
    case SQLITE_FLOAT: return Value::Type::Real;
    case SQLITE_TEXT: return Value::Type::Text;
    case SQLITE_BLOB: return Value::Type::Blob;
    default: return Value::Type::Null;
  }
}

int progressHandler(void* arg) {
  auto* deadline = static_cast<std::chrono::steady_clock::time_point*>(arg);
  if (deadline->time_since_epoch().count() == 0) return 0;
  return std::chrono::steady_clock::now() > *deadline ? 1 : 0;
}

int traceHandler(unsigned type, void* ctx, void* p, void* x) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto* fn = static_cast<const std::function<void(std::string_view, std::chrono::nanoseconds)>*>(ctx);
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  auto ns = *static_cast<sqlite3_int64*>(x);
  (*fn)(sql ? sql : "", std::chrono::nanoseconds(ns));
  return 0;
}

}  // namespace

// ---- SqliteStmt ----

SqliteStmt::~SqliteStmt() { sqlite3_finalize(st_); }

void SqliteStmt::Release() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bindErr_ = Error();
  if (cached_) {
    inUse_ = false;
  } else {
    delete this;
  }
}

void SqliteStmt::noteBind(int rc) {
  if (rc != SQLITE_OK && !bindErr_) bindErr_ = conn_->ErrorFor(rc);
}

void SqliteStmt::BindText(int index, std::string_view s, bool copy) {
  noteBind(sqlite3_bind_text64(st_, index, s.data() ? s.data() : "", s.size(),
                               copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
}

void SqliteStmt::BindBlob(int index, std::string_view b) {
  noteBind(sqlite3_bind_blob64(st_, index, b.data() ? b.data() : "", b.size(), SQLITE_TRANSIENT));
}

void SqliteStmt::BindInt(int index, int64_t i) { noteBind(sqlite3_bind_int64(st_, index, i)); }
void SqliteStmt::BindReal(int index, double d) { noteBind(sqlite3_bind_double(st_, index, d)); }
void SqliteStmt::BindNull(int index) { noteBind(sqlite3_bind_null(st_, index)); }

int SqliteStmt::ParamIndex(const char* name) const { return sqlite3_bind_parameter_index(st_, name); }
int SqliteStmt::ParamCount() const { return sqlite3_bind_parameter_count(st_); }

Result<bool> SqliteStmt::Step() {
  if (bindErr_) return bindErr_;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = conn_->ErrorFor(rc);
  sqlite3_reset(st_);
  return err;
}

void SqliteStmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bindErr_ = Error();
}

int SqliteStmt::ColumnCount() const { return sqlite3_column_count(st_); }
const char* SqliteStmt::ColumnName(int col) const { return sqlite3_column_name(st_, col); }
Value::Type SqliteStmt::ColumnType(int col) const { return typeOf(sqlite3_column_type(st_, col)); }

std::string_view SqliteStmt::ColumnText(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

std::string_view SqliteStmt::ColumnBlob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

int64_t SqliteStmt::ColumnInt(int col) const { return sqlite3_column_int64(st_, col); }
double SqliteStmt::ColumnReal(int col) const { return sqlite3_column_double(st_, col); }

std::string_view SqliteStmt::Sql() const {
  const char* s = sqlite3_sql(st_);
  return s ? s : "";
}

// ---- SqliteConn ----

Result<std::unique_ptr<SqliteConn>> SqliteConn::Open(const std::string& path, bool reader,
                                                     const Options& opts) {
  // SQLite's own memory statistics take a process-wide lock around every allocation it makes;
  // nothing here reads them. Set before the library's first use (the first open, made before any
  // other thread uses it); later calls would be refused, harmlessly.
  static const bool noMemoryStatistics = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)noMemoryStatistics;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = Errorf("opening %s: %s", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return err;
  }
  std::unique_ptr<SqliteConn> c(new SqliteConn(raw));
  sqlite3_busy_timeout(raw, 10000);
  if (Error err = c->ExecScript(kPragmas)) return Errorf("opening %s: %w", path, err);
  if (reader) {
    // Readers never write; a write sent to one by mistake fails instead of racing the writer.
    // Their pages come from the OS cache into a private cache of 2 MiB (see kReaderPragmas for
    // why not through a mapping).
    if (Error err = c->ExecScript(kReaderPragmas)) return err;
    sqlite3_progress_handler(raw, 1000, progressHandler, &c->deadline_);
  } else if (opts.writerCacheKiB != 16000) {
    const std::string pragma = "PRAGMA cache_size = -" + std::to_string(opts.writerCacheKiB);
    if (Error err = c->ExecScript(pragma)) return err;
  }
  if (opts.trace) {
    c->trace_ = &opts.trace;
    sqlite3_trace_v2(raw, SQLITE_TRACE_PROFILE, traceHandler,
                     const_cast<void*>(static_cast<const void*>(c->trace_)));
  }
  return c;
}

SqliteConn::~SqliteConn() {
  cache_.clear();  // finalizes the statements
  sqlite3_close_v2(db_);
}

Error SqliteConn::ErrorFor(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  std::string text = msg ? msg : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_INTERRUPT && deadline_.time_since_epoch().count() != 0) {
    return Error::WithPayload(std::move(text),
                              SqliteError{rc & 0xff, sqlite3_extended_errcode(db_)},
                              ErrQueryTimeout);
  }
  return Error::WithPayload(std::move(text), SqliteError{rc & 0xff, sqlite3_extended_errcode(db_)});
}

void SqliteConn::evictIfFull() {
  if (cache_.size() < kMaxCachedStatements) return;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second->inUse_) {
      ++it;
    } else {
      it = cache_.erase(it);
    }
  }
}

Result<Stmt> SqliteConn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->inUse_) {
    it->second->inUse_ = true;
    return it->second->Wrap();
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    Error err = ErrorFor(rc);
    sqlite3_finalize(st);
    return err;
  }
  if (!st) return Error::New("empty statement");
  if (it != cache_.end()) return (new SqliteStmt(this, st, false))->Wrap();  // the cached one is busy
  evictIfFull();
  auto [pos, ok] = cache_.emplace(std::string(sql), std::make_unique<SqliteStmt>(this, st, true));
  (void)ok;
  pos->second->inUse_ = true;
  return pos->second->Wrap();
}

Error SqliteConn::ExecScript(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Error::WithPayload(std::move(text), SqliteError{rc & 0xff, sqlite3_extended_errcode(db_)});
  }
  return Error();
}

int64_t SqliteConn::Changes() const { return sqlite3_changes64(db_); }
int64_t SqliteConn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool SqliteConn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Cached statements: a transaction costs no parsing.
Error SqliteConn::begin() { return Exec("BEGIN IMMEDIATE"); }
Error SqliteConn::commit() { return Exec("COMMIT"); }
void SqliteConn::rollback() { (void)ExecScript("ROLLBACK"); }

// ---- the driver ----

namespace {

class SqliteDriver final : public Driver {
 public:
  explicit SqliteDriver(const Options& opts) : opts_(opts) {}
  Engine engine() const override { return Engine::Sqlite; }
  Result<std::unique_ptr<Conn>> Open(bool reader) override {
    auto c = SqliteConn::Open(opts_.path, reader, opts_);
    if (!c.ok()) return c.error();
    return std::unique_ptr<Conn>(std::move(*c));
  }
  // The checkpointer copies the log back off the commit path.
  void AttachWriter(Conn& writer) override {
    checkpointer_ = std::make_unique<Checkpointer>(opts_);
    checkpointer_->Attach(writer.raw());
    // The index is mapped once, by the first writer (before the Database is shared), and kept:
    // marks are read only while a writer, which holds the index open, is attached.
    if (!indexTried_) {
      indexTried_ = true;
      if (inWalMode(writer.raw())) walIndex_ = WalIndexHeader::Open(opts_.path);
    }
    attached_.store(true, std::memory_order_release);
  }
  void DetachWriter(Conn& writer) override {
    attached_.store(false, std::memory_order_release);
    sqlite3_wal_hook(writer.raw(), nullptr, nullptr);
    checkpointer_.reset();
  }
  std::optional<CommitMark> Mark() const override {
    if (!walIndex_ || !attached_.load(std::memory_order_acquire)) return std::nullopt;
    return walIndex_->Read();
  }

 private:
  // True when db is in WAL mode with its index set up (a first read sets it up on a new file).
  static bool inWalMode(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      wal = mode && std::string_view(mode) == "wal";
    }
    sqlite3_finalize(st);
    return wal && sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  const Options& opts_;
  std::unique_ptr<Checkpointer> checkpointer_;
  bool indexTried_ = false;
  std::unique_ptr<WalIndexHeader> walIndex_;
  std::atomic<bool> attached_{false};
};

}  // namespace

std::unique_ptr<Driver> NewSqliteDriver(const Options& opts) {
  return std::make_unique<SqliteDriver>(opts);
}

}  // namespace ormund::db::detail

#include "ormund/db/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "ormund/db/checkpointer.h"
#include "ormund/db/readonly_switch.h"
#include "ormund/fiber/fiber.h"

namespace ormund::db {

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
    "PRAGMA cache_size = -16000;";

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

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), st_(o.st_), inUse_(o.inUse_), bindErr_(std::move(o.bindErr_)) {
  o.st_ = nullptr;
  o.inUse_ = nullptr;
}

Stmt::~Stmt() {
  if (!st_) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (inUse_) {
    *inUse_ = false;
  } else {
    sqlite3_finalize(st_);
  }
}

void Stmt::noteBind(int rc) {
  if (rc != SQLITE_OK && !bindErr_) bindErr_ = conn_->ErrorFor(rc);
}

Stmt& Stmt::Bind(int index, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return BindNull(index);
    case Value::Type::Int: return BindInt(index, v.Int());
    case Value::Type::Real: return BindReal(index, v.Real());
    case Value::Type::Text: return BindText(index, v.Text());
    case Value::Type::Blob: return BindBlob(index, v.Text());
  }
  return *this;
}

Stmt& Stmt::BindText(int index, std::string_view s) {
  noteBind(sqlite3_bind_text64(st_, index, s.data() ? s.data() : "", s.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::BindTextRef(int index, std::string_view s) {
  noteBind(sqlite3_bind_text64(st_, index, s.data() ? s.data() : "", s.size(), SQLITE_STATIC,
                               SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view b) {
  noteBind(sqlite3_bind_blob64(st_, index, b.data() ? b.data() : "", b.size(), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::BindInt(int index, int64_t i) {
  noteBind(sqlite3_bind_int64(st_, index, i));
  return *this;
}

Stmt& Stmt::BindReal(int index, double d) {
  noteBind(sqlite3_bind_double(st_, index, d));
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  noteBind(sqlite3_bind_null(st_, index));
  return *this;
}

Stmt& Stmt::BindAll(std::initializer_list<Value> values) {
  int i = 1;
  for (const auto& v : values) Bind(i++, v);
  return *this;
}

Stmt& Stmt::BindAll(const std::vector<Value>& values) {
  int i = 1;
  for (const auto& v : values) Bind(i++, v);
  return *this;
}

int Stmt::ParamIndex(const char* name) const { return sqlite3_bind_parameter_index(st_, name); }
int Stmt::ParamCount() const { return sqlite3_bind_parameter_count(st_); }

Result<bool> Stmt::Step() {
  if (bindErr_) return bindErr_;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = conn_->ErrorFor(rc);
  sqlite3_reset(st_);
  return err;
}

Error Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return Error();
  }
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bindErr_ = Error();
}

int Stmt::ColumnCount() const { return sqlite3_column_count(st_); }
const char* Stmt::ColumnName(int col) const { return sqlite3_column_name(st_, col); }
Value::Type Stmt::ColumnType(int col) const { return typeOf(sqlite3_column_type(st_, col)); }

std::string_view Stmt::ColumnText(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

std::string_view Stmt::ColumnBlob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

int64_t Stmt::ColumnInt(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::ColumnReal(int col) const { return sqlite3_column_double(st_, col); }

Value Stmt::Column(int col) const {
  switch (ColumnType(col)) {
    case Value::Type::Null: return Value();
    case Value::Type::Int: return Value(ColumnInt(col));
    case Value::Type::Real: return Value(ColumnReal(col));
    case Value::Type::Text: return Value(std::string(ColumnText(col)));
    case Value::Type::Blob: return Value::Blob(std::string(ColumnBlob(col)));
  }
  return Value();
}

std::string_view Stmt::Sql() const {
  const char* s = sqlite3_sql(st_);
  return s ? s : "";
}

// ---- Conn ----

Conn::Conn(sqlite3* db) : db_(db) {
  static std::atomic<uint64_t> next{1};
  id_ = next.fetch_add(1, std::memory_order_relaxed);
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool reader,
                                         const Options& opts) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = Errorf("opening %s: %s", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return err;
  }
  std::unique_ptr<Conn> c(new Conn(raw));
  sqlite3_busy_timeout(raw, 10000);
  if (Error err = c->ExecScript(kPragmas)) return Errorf("opening %s: %w", path, err);
  if (reader) {
    c->reader_ = true;
    // Readers never write; a write sent to one by mistake fails instead of racing the writer.
    // Their pages come from the OS cache into a private cache of 2 MiB (see kReaderPragmas for
    // why not through a mapping).
    if (Error err = c->ExecScript(kReaderPragmas)) return err;
    sqlite3_progress_handler(raw, 1000, progressHandler, &c->deadline_);
  }
  if (opts.trace) {
    c->trace_ = &opts.trace;
    sqlite3_trace_v2(raw, SQLITE_TRACE_PROFILE, traceHandler,
                     const_cast<void*>(static_cast<const void*>(c->trace_)));
  }
  return c;
}

Conn::~Conn() {
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
  sqlite3_close_v2(db_);
}

Error Conn::ErrorFor(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  std::string text = msg ? msg : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_INTERRUPT && deadline_.time_since_epoch().count() != 0) {
    return Error::WithPayload(std::move(text),
                              SqliteError{rc & 0xff, sqlite3_extended_errcode(db_)},
                              ErrQueryTimeout);
  }
  return Error::WithPayload(std::move(text), SqliteError{rc & 0xff, sqlite3_extended_errcode(db_)});
}

void Conn::evictIfFull() {
  if (cache_.size() < kMaxCachedStatements) return;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.inUse) {
      ++it;
    } else {
      sqlite3_finalize(it->second.st);
      it = cache_.erase(it);
    }
  }
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(this, it->second.st, &it->second.inUse);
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
  if (it != cache_.end()) return Stmt(this, st, nullptr);  // the cached one is busy
  evictIfFull();
  auto [pos, ok] = cache_.emplace(std::string(sql), Entry{st, true});
  (void)ok;
  return Stmt(this, st, &pos->second.inUse);
}

Error Conn::Exec(std::string_view sql, std::initializer_list<Value> args) {
  auto st = Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  return st->Exec();
}

Error Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  auto st = Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  return st->Exec();
}

Error Conn::ExecScript(std::string_view sql) {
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

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Tx ----

void Tx::OnCommit(std::function<void()> fn) { onCommit_.push_back(std::move(fn)); }
void Tx::OnRollback(std::function<void()> fn) { onRollback_.push_back(std::move(fn)); }

Error Tx::Nested(const std::function<Error(Tx&)>& fn) { return db_.Write(fn, this); }

// ---- Database ----

struct Database::Impl {
  std::mutex writeMu;                       // held for a whole outermost transaction
  std::atomic<std::thread::id> owner{};     // the thread holding writeMu
  Tx* current = nullptr;                    // innermost open level; guarded by writeMu

  std::mutex poolMu;
  std::condition_variable poolCv;
  std::deque<std::unique_ptr<Conn>> idle;  // guarded by poolMu; most recently used at the back
  int open = 0;                             // guarded by poolMu

  // Closes readers that stayed idle for the idle timeout, also when no read comes to notice;
  // woken only to stop.
  std::condition_variable reapCv;
  bool stopping = false;  // guarded by poolMu
  std::thread reaper;

  std::unique_ptr<Checkpointer> checkpointer;  // copies the log back off the commit path
};

Database::Database(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}

Database::~Database() {
  if (writer_) sqlite3_wal_hook(writer_->raw(), nullptr, nullptr);
  impl_->checkpointer.reset();
  {
    std::lock_guard<std::mutex> l(impl_->poolMu);
    impl_->stopping = true;
  }
  impl_->reapCv.notify_one();
  if (impl_->reaper.joinable()) impl_->reaper.join();
  std::lock_guard<std::mutex> l(impl_->poolMu);
  impl_->idle.clear();
}

void Database::reapIdleReaders() {
  std::unique_lock<std::mutex> l(impl_->poolMu);
  while (!impl_->stopping) {
    if (impl_->idle.empty()) {
      // Released readers do not wake the reaper (that would cost a wake-up per read when reads
      // come one at a time); it looks again after one idle time, which a new idle reader has to
      // wait out anyway.
      impl_->reapCv.wait_for(l, opts_.idleTimeout);
      continue;
    }
    // The oldest idle reader is at the front; readers are taken from the back.
    const auto due = impl_->idle.front()->idleSince_ + opts_.idleTimeout;
    if (std::chrono::steady_clock::now() < due) {
      impl_->reapCv.wait_until(l, due);
      continue;
    }
    std::unique_ptr<Conn> old = std::move(impl_->idle.front());
    impl_->idle.pop_front();
    impl_->open--;
    impl_->poolCv.notify_one();
    const bool last = impl_->idle.empty();
    l.unlock();
    old.reset();  // closing takes a moment: not under the pool lock
#ifdef __GLIBC__
    // The caches and statements of a busy spell were freed across many threads' heaps, which keep
    // freed pages; once the pool is quiet, hand them back to the system.
    if (last) malloc_trim(0);
#endif
    l.lock();
  }
}

Result<std::unique_ptr<Database>> Database::Open(Options opts) {
  InstallReadOnlySwitchFromEnv();
  std::unique_ptr<Database> db(new Database(std::move(opts)));
  auto w = Conn::Open(db->opts_.path, false, db->opts_);
  if (!w.ok()) return w.error();
  db->writer_ = std::move(*w);
  db->impl_->checkpointer = std::make_unique<Checkpointer>(db->opts_);
  db->impl_->checkpointer->Attach(db->writer_->raw());
  Database* self = db.get();
  db->impl_->reaper = std::thread([self] { self->reapIdleReaders(); });
  return db;
}

namespace {
void runHooks(std::vector<std::function<void()>>& hooks, bool reverse) {
  if (reverse) std::reverse(hooks.begin(), hooks.end());
  for (auto& h : hooks) h();
  hooks.clear();
}
}  // namespace

Error Database::Write(const std::function<Error(Tx&)>& fn, Tx* parent) {
  if (!parent && impl_->owner.load() == std::this_thread::get_id()) parent = impl_->current;

  if (parent) {
    if (&parent->db_ != this) return Error::New("transaction of another data file");
    Tx child(*this, parent->conn_, parent, parent->depth_ + 1);
    std::string name = "sp" + std::to_string(child.depth_);
    if (Error err = child.conn_.Exec("SAVEPOINT " + name)) return err;
    Tx* saved = impl_->current;
    impl_->current = &child;
    Error err = fn(child);
    if (!err) err = child.conn_.Exec("RELEASE " + name);
    impl_->current = saved;
    if (err) {
      (void)child.conn_.ExecScript("ROLLBACK TO " + name + "; RELEASE " + name);
      runHooks(child.onRollback_, true);
      return err;
    }
    for (auto& h : child.onCommit_) parent->onCommit_.push_back(std::move(h));
    for (auto& h : child.onRollback_) parent->onRollback_.push_back(std::move(h));
    return Error();
  }

  // Fibers of this thread must not run while it holds the writer: one that wanted it would wait
  // for a thread that can only come back to the holder once the waiter has gone.
  std::optional<fiber::NoSuspendScope> noSuspend(std::in_place);
  std::unique_lock<std::mutex> lock(impl_->writeMu);
  impl_->owner.store(std::this_thread::get_id());
  Tx tx(*this, *writer_, nullptr, 0);
  impl_->current = &tx;
  // Cached statements: a transaction costs no parsing.
  Error err = writer_->Exec("BEGIN IMMEDIATE");
  if (!err) {
    err = fn(tx);
    if (!err) err = writer_->Exec("COMMIT");
    if (err && writer_->InTransaction()) (void)writer_->ExecScript("ROLLBACK");
  }
  impl_->current = nullptr;
  impl_->owner.store(std::thread::id());
  lock.unlock();
  noSuspend.reset();
  // Hooks run outside the writer lock: they may read or write again.
  if (err) {
    runHooks(tx.onRollback_, true);
    return err;
  }
  runHooks(tx.onCommit_, false);
  return Error();
}

Result<std::unique_ptr<Conn>> Database::acquireReader() {
  std::unique_lock<std::mutex> l(impl_->poolMu);
  for (;;) {
    if (!impl_->idle.empty()) {
      auto c = std::move(impl_->idle.back());
      impl_->idle.pop_back();
      return c;
    }
    if (impl_->open < std::max(1, opts_.maxOpen)) break;
    impl_->poolCv.wait(l);
  }
  impl_->open++;
  l.unlock();
  auto c = Conn::Open(opts_.path, true, opts_);
  if (!c.ok()) {
    std::lock_guard<std::mutex> g(impl_->poolMu);
    impl_->open--;
    impl_->poolCv.notify_one();
  }
  return c;
}

void Database::releaseReader(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> l(impl_->poolMu);
  c->idleSince_ = std::chrono::steady_clock::now();
  impl_->idle.push_back(std::move(c));
  while (static_cast<int>(impl_->idle.size()) > std::max(1, opts_.maxIdle)) {
    impl_->idle.pop_front();
    impl_->open--;
  }
  impl_->poolCv.notify_one();
}

int Database::OpenReaders() const {
  std::lock_guard<std::mutex> l(impl_->poolMu);
  return impl_->open;
}

Error Database::Read(const std::function<Error(Conn&)>& fn, Tx* tx) {
  if (!tx && impl_->owner.load() == std::this_thread::get_id()) tx = impl_->current;
  if (tx) return fn(tx->conn_);
  auto c = acquireReader();
  if (!c.ok()) return c.error();
  std::unique_ptr<Conn> conn = std::move(*c);
  if (opts_.queryTimeout.count() > 0) {
    conn->setDeadline(std::chrono::steady_clock::now() + opts_.queryTimeout);
  }
  Error err = fn(*conn);
  conn->setDeadline({});
  releaseReader(std::move(conn));
  return err;
}

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool IsSafeIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ormund::db

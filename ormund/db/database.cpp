#include "ormund/db/database.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "ormund/db/detail/driver.h"
#include "ormund/db/detail/stmt_backend.h"
#include "ormund/db/readonly_switch.h"
#include "ormund/fiber/fiber.h"

namespace ormund::db {

// ---- Stmt: the engine's statement behind one interface ----

Stmt::~Stmt() {
  if (impl_) impl_->Release();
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
  impl_->BindText(index, s, true);
  return *this;
}

Stmt& Stmt::BindTextRef(int index, std::string_view s) {
  impl_->BindText(index, s, false);
  return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view b) {
  impl_->BindBlob(index, b);
  return *this;
}

Stmt& Stmt::BindInt(int index, int64_t i) {
  impl_->BindInt(index, i);
  return *this;
}

Stmt& Stmt::BindReal(int index, double d) {
  impl_->BindReal(index, d);
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  impl_->BindNull(index);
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

int Stmt::ParamIndex(const char* name) const { return impl_->ParamIndex(name); }
int Stmt::ParamCount() const { return impl_->ParamCount(); }
Result<bool> Stmt::Step() { return impl_->Step(); }

Error Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return Error();
  }
}

void Stmt::Reset() { impl_->Reset(); }
int Stmt::ColumnCount() const { return impl_->ColumnCount(); }
const char* Stmt::ColumnName(int col) const { return impl_->ColumnName(col); }
Value::Type Stmt::ColumnType(int col) const { return impl_->ColumnType(col); }
std::string_view Stmt::ColumnText(int col) const { return impl_->ColumnText(col); }
std::string_view Stmt::ColumnBlob(int col) const { return impl_->ColumnBlob(col); }
int64_t Stmt::ColumnInt(int col) const { return impl_->ColumnInt(col); }
double Stmt::ColumnReal(int col) const { return impl_->ColumnReal(col); }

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

std::string_view Stmt::Sql() const { return impl_->Sql(); }

// ---- Conn ----

Conn::Conn() {
  static std::atomic<uint64_t> next{1};
  id_ = next.fetch_add(1, std::memory_order_relaxed);
}

Conn::~Conn() = default;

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

// ---- Tx ----

void Tx::OnCommit(std::function<void()> fn) { onCommit_.push_back(std::move(fn)); }
void Tx::OnRollback(std::function<void()> fn) { onRollback_.push_back(std::move(fn)); }

Error Tx::Nested(const std::function<Error(Tx&)>& fn) { return db_.Write(fn, this); }

// ---- Database ----

struct Database::Impl {
  std::unique_ptr<detail::Driver> driver;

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
};

Database::Database(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}

Database::~Database() {
  if (writer_) impl_->driver->DetachWriter(*writer_);
  {
    std::lock_guard<std::mutex> l(impl_->poolMu);
    impl_->stopping = true;
  }
  impl_->reapCv.notify_one();
  if (impl_->reaper.joinable()) impl_->reaper.join();
  std::lock_guard<std::mutex> l(impl_->poolMu);
  impl_->idle.clear();
}

Engine Database::engine() const { return impl_->driver->engine(); }

std::optional<CommitMark> Database::Mark() const { return impl_->driver->Mark(); }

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
  std::unique_ptr<Database> db(new Database(std::move(opts)));
  if (!db->opts_.url.empty()) {
    if (!IsPostgresUrl(db->opts_.url)) {
      return Errorf("unsupported database URL %q: want postgres:// or postgresql://",
                    RedactUrl(db->opts_.url));
    }
    db->impl_->driver = detail::NewPostgresDriver(db->opts_);
  } else {
    InstallReadOnlySwitchFromEnv();
    db->impl_->driver = detail::NewSqliteDriver(db->opts_);
  }
  auto w = db->impl_->driver->Open(false);
  if (!w.ok()) return w.error();
  db->writer_ = std::move(*w);
  db->impl_->driver->AttachWriter(*db->writer_);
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

Error Database::writerReady() {
  if (writer_ && !writer_->broken(true)) return Error();
  if (writer_) {
    impl_->driver->DetachWriter(*writer_);
    writer_.reset();
  }
  auto w = impl_->driver->Open(false);
  if (!w.ok()) return w.error();
  writer_ = std::move(*w);
  impl_->driver->AttachWriter(*writer_);
  return Error();
}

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
  Error err = writerReady();
  if (!err) {
    err = writer_->begin();
    // A BEGIN that found the connection broken ran nothing: once more on a new connection.
    if (err && writer_->broken(false)) {
      err = writerReady();
      if (!err) err = writer_->begin();
    }
  }
  if (err) {
    if (writer_ && writer_->broken(false)) {
      impl_->driver->DetachWriter(*writer_);
      writer_.reset();
    }
    return err;
  }
  impl_->owner.store(std::this_thread::get_id());
  Tx tx(*this, *writer_, nullptr, 0);
  impl_->current = &tx;
  err = fn(tx);
  if (!err) err = writer_->commit();
  if (err && writer_->InTransaction()) writer_->rollback();
  impl_->current = nullptr;
  impl_->owner.store(std::thread::id());
  // A writer found broken is replaced by the next Write; the error stands (never retried: the
  // COMMIT may have reached the server).
  if (writer_->broken(false)) {
    impl_->driver->DetachWriter(*writer_);
    writer_.reset();
  }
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
      l.unlock();
      if (!c->broken(true)) return c;
      // Closed by the server while it sat idle (a restart): dropped, and the next one tried.
      c.reset();
      l.lock();
      impl_->open--;
      continue;
    }
    if (impl_->open < std::max(1, opts_.maxOpen)) break;
    impl_->poolCv.wait(l);
  }
  impl_->open++;
  l.unlock();
  auto c = impl_->driver->Open(true);
  if (!c.ok()) {
    std::lock_guard<std::mutex> g(impl_->poolMu);
    impl_->open--;
    impl_->poolCv.notify_one();
    return c;
  }
  (*c)->reader_ = true;
  return c;
}

void Database::releaseReader(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> l(impl_->poolMu);
  if (c->broken(false)) {
    impl_->open--;
    impl_->poolCv.notify_one();
    return;  // closed here; the pool opens a new one when one is wanted
  }
  c->idleSince_ = std::chrono::steady_clock::now();
  impl_->idle.push_back(std::move(c));
  while (static_cast<int>(impl_->idle.size()) > std::max(1, opts_.maxIdle)) {
    impl_->idle.pop_front();
    impl_->open--;
  }
  impl_->poolCv.notify_one();
}

Error Database::WithSchemaLock(const std::function<Error()>& fn) {
  // The databases whose schema lock this thread holds: a nested call must not wait for itself.
  thread_local std::vector<const Database*> held;
  if (engine() != Engine::Postgres ||
      std::find(held.begin(), held.end(), this) != held.end()) {
    return fn();
  }
  // Any fixed number does; this one spells "ormund" in ASCII, which no other lock should pick.
  constexpr int64_t kSchemaLockKey = 0x6f726d756e64;
  auto c = impl_->driver->Open(false);
  if (!c.ok()) return Errorf("taking the schema lock: %w", c.error());
  Conn& conn = **c;
  if (Error err = conn.Exec("SELECT pg_advisory_lock(?)", {kSchemaLockKey})) {
    return Errorf("taking the schema lock: %w", err);
  }
  held.push_back(this);
  Error err = fn();
  held.pop_back();
  // Closing the connection releases the lock too; unlocking first returns it at once.
  (void)conn.Exec("SELECT pg_advisory_unlock(?)", {kSchemaLockKey});
  return err;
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

bool IsUniqueViolation(const Error& err) {
  if (const auto* e = As<SqliteError>(err)) {
    constexpr int kConstraintPrimaryKey = 1555, kConstraintUnique = 2067;  // SQLite's codes
    return e->extended == kConstraintUnique || e->extended == kConstraintPrimaryKey;
  }
  if (const auto* e = As<PostgresError>(err)) return e->sqlstate == "23505";
  return false;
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

bool IsPostgresUrl(std::string_view url) {
  return url.substr(0, 11) == "postgres://" || url.substr(0, 13) == "postgresql://";
}

std::string RedactUrl(std::string_view url) {
  std::string out(url);
  // scheme://user:password@host...: the password is what lies between the first ':' after the
  // scheme and the last '@' of the authority.
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    const size_t at = out.rfind('@', end);
    if (at != std::string::npos && at > start) {
      const size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // A password given as a query parameter.
  const size_t p = out.find("password=");
  if (p != std::string::npos && (p == 0 || out[p - 1] == '?' || out[p - 1] == '&')) {
    size_t end = out.find('&', p);
    if (end == std::string::npos) end = out.size();
    out.replace(p + 9, end - p - 9, "***");
  }
  return out;
}

}  // namespace ormund::db

#include "ormund/db/node_lock.h"

#include <algorithm>
#include <mutex>

#include "ormund/db/database.h"
#include "ormund/db/detail/pg_session.h"
#include "ormund/fiber/fiber.h"

namespace ormund::db {

NodeLocks::Held::~Held() = default;
NodeLocks::~NodeLocks() = default;

namespace {

// SQLite: one process owns the data file.
class LocalLocks final : public NodeLocks {
  class Nothing final : public Held {
    bool Lost() const override { return false; }
  };

 public:
  Result<std::unique_ptr<Held>> Acquire(std::string_view, std::chrono::milliseconds) override {
    return std::unique_ptr<Held>(std::make_unique<Nothing>());
  }
};

constexpr char kTryLock[] = "SELECT pg_try_advisory_lock(hashtextextended($1, 0))";
constexpr char kUnlock[] = "SELECT pg_advisory_unlock(hashtextextended($1, 0))";

// The session every lock of one NodeLocks is held on. `generation` counts the connections opened:
// a Held taken on an earlier one was released by the server when that one went.
struct LockSession {
  explicit LockSession(std::string u) : url(std::move(u)) {}
  const std::string url;
  std::mutex mu;  // one round trip at a time; never held across a suspension
  std::unique_ptr<detail::PgSession> conn;
  uint64_t generation = 0;

  // True when the lock was taken, with the generation it was taken on.
  // A connection found closed (the server restarted, the session was ended) is replaced once
  // within the call: the locks it held are gone either way.
  Result<bool> tryLock(const std::string& key, uint64_t& gen) {
    std::lock_guard<std::mutex> l(mu);
    for (int attempt = 0;; ++attempt) {
      if (!conn || conn->broken()) {
        conn.reset();
        ++generation;
        auto c = detail::PgSession::Open(url, "ormund-locks");
        if (!c.ok()) return c.error();
        conn = std::move(*c);
      }
      auto r = conn->Query(kTryLock, {key});
      if (!r.ok()) {
        if (attempt == 0 && Is(r.error(), ErrConnectionLost)) continue;
        return r.error();
      }
      gen = generation;
      return *r == "t";
    }
  }

  // Closes the session: the server releases every lock held on it.
  void close() {
    std::lock_guard<std::mutex> l(mu);
    conn.reset();
    ++generation;
  }

  void unlock(const std::string& key, uint64_t gen) {
    std::lock_guard<std::mutex> l(mu);
    if (!conn || conn->broken() || gen != generation) return;  // the server released it already
    (void)conn->Query(kUnlock, {key});
  }

  bool lost(uint64_t gen) {
    std::lock_guard<std::mutex> l(mu);
    return gen != generation || !conn || conn->probe();
  }
};

class AdvisoryHeld final : public NodeLocks::Held {
 public:
  AdvisoryHeld(std::shared_ptr<LockSession> s, std::string key, uint64_t gen)
      : s_(std::move(s)), key_(std::move(key)), gen_(gen) {}
  ~AdvisoryHeld() override {
    fiber::RunBlocking([&] { s_->unlock(key_, gen_); });
  }
  bool Lost() const override { return s_->lost(gen_); }

 private:
  std::shared_ptr<LockSession> s_;
  const std::string key_;
  const uint64_t gen_;
};

class AdvisoryLocks final : public NodeLocks {
 public:
  explicit AdvisoryLocks(std::string url) : s_(std::make_shared<LockSession>(std::move(url))) {}
  // Locks still held lose their session with it (Held::Lost).
  ~AdvisoryLocks() override { s_->close(); }

  Result<std::unique_ptr<Held>> Acquire(std::string_view keyView, std::chrono::milliseconds wait) override {
    const std::string key(keyView);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
      Result<bool> taken = false;
      uint64_t gen = 0;
      fiber::RunBlocking([&] { taken = s_->tryLock(key, gen); });
      if (!taken.ok()) return Errorf("lock %q: %w", key, taken.error());
      if (*taken) return std::unique_ptr<Held>(std::make_unique<AdvisoryHeld>(s_, key, gen));
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Errorf("lock %q: %w", key, ErrLockBusy);
      // The holder is usually a phase of a few hundred milliseconds: start short, back off.
      fiber::SleepFor(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
  }

 private:
  std::shared_ptr<LockSession> s_;
};

}  // namespace

std::unique_ptr<NodeLocks> NewNodeLocks(const Database& db) {
  if (db.engine() == Engine::Postgres) return std::make_unique<AdvisoryLocks>(db.url());
  return std::make_unique<LocalLocks>();
}

}  // namespace ormund::db

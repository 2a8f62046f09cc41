#include "ormund/db/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "ormund/db/detail/sqlite_conn.h"

namespace ormund::db {

namespace {
// Beyond this many thresholds the commit checkpoints in line.
constexpr int kInlineFactor = 16;
}  // namespace

Checkpointer::Checkpointer(Options opts) : opts_(std::move(opts)), pages_(std::max(1, opts_.checkpointPages)) {
  opts_.trace = nullptr;  // its own statements are not the application's
}

Checkpointer::~Checkpointer() {
  {
    ormund::MutexLock l(mu_);
    stopping_ = true;
  }
  cv_.Signal();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::Attach(sqlite3* writer) {
  thread_ = std::thread([this] { run(); });
  sqlite3_wal_hook(writer, &Checkpointer::walHook, this);
}

int Checkpointer::walHook(void* self, sqlite3* db, const char* schema, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  if (pages >= c->pages_ * kInlineFactor) {
    // The background copy is not keeping up: do what SQLite's own automatic checkpoint does.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (pages >= c->pages_) {
    bool wake;
    {
      ormund::MutexLock l(c->mu_);
      wake = !c->wanted_;
      c->wanted_ = true;
    }
    if (wake) c->cv_.Signal();
  }
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_ptr<detail::SqliteConn> conn;
  for (;;) {
    {
      ormund::MutexLock l(mu_);
      while (!wanted_ && !stopping_) cv_.Wait(mu_);
      if (stopping_) break;
      wanted_ = false;
    }
    if (!conn) {
      auto c = detail::SqliteConn::Open(opts_.path, false, opts_);
      if (c.ok()) conn = std::move(*c);
      else std::fprintf(stderr, "checkpoint: %s\n", c.error().Text().c_str());
    }
    if (conn) {
      int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        std::fprintf(stderr, "checkpoint of %s: %s\n", opts_.path.c_str(), sqlite3_errstr(rc));
      }
    }
  }
  conn.reset();
}

}  // namespace ormund::db

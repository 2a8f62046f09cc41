// Checkpointer: copies a data file's write-ahead log back into the file on a thread of its own.
// SQLite would otherwise checkpoint inside the commit that crosses its threshold, on the writer
// connection and under the writer lock, so every write queued behind that commit waits for the
// copy and its fsync. Here the commit only signals; a separate connection runs a passive
// checkpoint (which never blocks the writer or readers). Should the log still grow far past the
// threshold (readers pinning old frames, a slow disk), the commit checkpoints in line again, so
// the log stays bounded. Threads: Attach once, from the thread that opened the writer; the hook
// runs on the writer's thread.
#pragma once

#include <string>
#include <thread>

#include "ormund/db/database.h"
#include "ormund/util/mutex.h"

struct sqlite3;

namespace ormund::db {

class Checkpointer {
 public:
  // opts.checkpointPages: the log size (in pages) that starts a checkpoint.
  explicit Checkpointer(Options opts);
  ~Checkpointer();  // stops the thread; a pending checkpoint is left to SQLite's close
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes over checkpointing from the writer connection (replacing its automatic checkpoints).
  void Attach(sqlite3* writer);

 private:
  static int walHook(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  Options opts_;
  int pages_;
  ormund::Mutex mu_;
  ormund::CondVar cv_;
  bool wanted_ GUARDED_BY(mu_) = false;  // a checkpoint is asked for
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace ormund::db

// LogStore: the Sink that keeps log entries as rows of the `_logs` table (normally in
// auxiliary.db): id TEXT PRIMARY KEY (15 characters a-z0-9), level INTEGER, message TEXT,
// data JSON (the entry's data as a JSON object), created TEXT in the stored time form
// ("2025-11-24 13:41:31.123Z"). Open() creates the table and its indexes when missing.
// A batch (or several handed over together) is one transaction of multi-row INSERTs (chunks of
// 64, 32, ... 1 rows, each statement prepared once per connection and cached).
// Callers: the application wiring (hands it to the Logger); the logs API reads the table directly.
// Thread-safe: every call is one transaction of the Database, which serialises writers.
#pragma once

#include <memory>

#include "ormund/db/database.h"
#include "ormund/log/logger.h"
#include "ormund/util/result.h"

namespace ormund::log {

class LogStore : public Sink {
 public:
  // db is borrowed and must outlive the store.
  static Result<std::shared_ptr<LogStore>> Open(db::Database& db);

  ormund::Error Write(std::span<const Entry> batch) override;
  // All the batches in one transaction.
  ormund::Error WriteBatches(std::span<const std::span<const Entry>> batches, size_t& stored) override;
  ormund::Error DeleteOlderThan(Time cutoff) override;

 private:
  explicit LogStore(db::Database& db) : db_(db) {}
  static ormund::Error insert(db::Tx& tx, std::span<const Entry> batch);
  db::Database& db_;
};

}  // namespace ormund::log

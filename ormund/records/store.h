// Store: the record store over data.db and the file storage. Collections: the `_collections`
// table, a cache of definitions reloaded after every collection save or delete, find by id or
// name (ignoring case), save with table sync, delete. Records: find by id, find by a filter, save
// (id, checks, file writes, row write, cleanup), delete with the relation cascade.
//
// Errors: a missing collection or record is db::ErrNoRows ("sql: no rows in result set"); a
// failed check is a validation error (Is(err, ErrValidation), payload ValidationErrors).
//
// Transactions: every operation takes an optional db::Tx*; given one, it runs inside it (as a
// nested level), reads see its uncommitted changes, and work promised "after commit" (removing
// replaced files, reloading the collection cache) waits for the outermost commit. Without one, each
// save or delete is its own transaction.
//
// Change listener: after the commit that made it durable, every record saved (created or updated)
// or deleted (the record and each one its relation cascade deleted) is handed to the listener with
// its values as stored; a save or delete that is rolled back (or whose enclosing transaction is) is
// never reported. The listener runs on the committing thread, outside the writer lock.
//
// Threads: shared by all threads. The collection cache is a snapshot behind a mutex; writes go
// through the data file's single writer. Background work (removing storage folders of deleted
// records) runs on one worker thread, which the destructor drains.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormund/filter/filter.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"

namespace ormund::db {
class Database;
class Tx;
}  // namespace ormund::db
namespace ormund::filesystem {
class FileSystem;
}

namespace ormund::records {

// Log levels as the logger numbers them.
enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };
using LogAttrs = std::vector<std::pair<std::string, std::string>>;
using LogFunc = std::function<void(LogLevel, std::string_view message, const LogAttrs& attrs)>;

// What happened to a record, for the change listener.
enum class ChangeAction : int { Create, Update, Delete };
using ChangeFunc = std::function<void(ChangeAction, const Record&)>;

struct FindOptions {
  std::string_view filter;  // "" for all records
  filter::Params params;
  std::string_view sort;    // "-created,id"
  int limit = 0;            // 0: no limit
  int offset = 0;
};

class Store {
 public:
  // Borrowed: data and files must outlive the store. log receives the store's own log lines
  // (default: standard error).
  Store(db::Database& data, filesystem::FileSystem& files, LogFunc log = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates what the engine's SQL relies on (PostgreSQL: helper functions) and `_collections`
  // when missing, and loads the collection cache. Processes sharing a database run it under the
  // database's schema lock (db::Database::WithSchemaLock).
  Error Init();

  // ---- collections ----

  // From the cache: by id, or by name ignoring case. db::ErrNoRows when none.
  Result<std::shared_ptr<const Collection>> FindCachedCollection(std::string_view idOrName) const;
  // Read afresh from the data file (within tx when given): an editable copy.
  Result<Collection> FindCollection(std::string_view idOrName, db::Tx* tx = nullptr);
  std::vector<std::shared_ptr<const Collection>> Collections() const;  // by name
  Error ReloadCollections(db::Tx* tx = nullptr);
  // fn runs after each committed collection save or delete made through this store, once the
  // cache has been reloaded (other processes sharing the database are told). Set before use.
  void SetOnCollectionsChanged(std::function<void()> fn) { onCollectionsChanged_ = std::move(fn); }

  // Checks the definition, stores it and creates or alters its table, in one transaction; the
  // cache is reloaded after the commit; then PRAGMA optimize (a failure only logged).
  Error SaveCollection(Collection& c, db::Tx* tx = nullptr);
  // Refuses system collections and collections referenced by a relation; drops the table and
  // the definition; removes the collection's storage folder in the background after the commit.
  Error DeleteCollection(const Collection& c, db::Tx* tx = nullptr);

  // ---- records ----

  // A new record of the named collection (from the cache).
  Result<Record> NewRecord(std::string_view collectionIdOrName) const;

  Result<Record> FindRecordById(std::string_view collectionIdOrName, std::string_view id,
                                db::Tx* tx = nullptr);
  Result<Record> FindFirstRecordByFilter(std::string_view collectionIdOrName,
                                         std::string_view filter,
                                         const filter::Params& params = {}, db::Tx* tx = nullptr);
  Result<std::vector<Record>> FindRecords(std::string_view collectionIdOrName,
                                          const FindOptions& opts, db::Tx* tx = nullptr);
  Result<std::vector<Record>> FindRecordsByFilter(std::string_view collectionIdOrName,
                                                  std::string_view filter, std::string_view sort,
                                                  int limit, int offset,
                                                  const filter::Params& params = {},
                                                  db::Tx* tx = nullptr);
  // Count of records matching a filter.
  Result<int64_t> CountRecords(std::string_view collectionIdOrName, std::string_view filter,
                               const filter::Params& params = {}, db::Tx* tx = nullptr);

  // Saves (insert when new, update otherwise); see the header comment for the steps.
  Error SaveRecord(Record& r, db::Tx* tx = nullptr);
  // Deletes with the relation cascade, in one transaction.
  Error DeleteRecord(const Record& r, db::Tx* tx = nullptr);

  // Removes stored files that no record names: what a save cut short by a crash leaves behind
  // (a save writes its files before its transaction commits). For the start of the server,
  // before any request; storageRoot is the local storage folder. Returns how many it removed.
  // A storage folder shared with other nodes passes a minAge: files younger than that are kept
  // (another node may be saving them right now).
  Result<int> RemoveOrphanFiles(const std::string& storageRoot, std::chrono::seconds minAge = std::chrono::seconds(0));

  // The resolver of a collection's field names for filters and sorts (validated, quoted columns).
  filter::Resolver ResolverFor(const Collection& c) const;

  db::Database& data() { return data_; }
  filesystem::FileSystem& files() { return files_; }
  void Log(LogLevel level, std::string_view message, const LogAttrs& attrs = {}) const;

  // Sets the change listener (see the header comment). Set it before the store is shared between
  // threads: it is read without a lock.
  void SetChangeListener(ChangeFunc fn) { onChange_ = std::move(fn); }

  // Runs fn on the background worker (after-commit file removals and the like).
  void RunInBackground(std::function<void()> fn);
  // Waits until the background work queued so far is done (tests, shutdown).
  void WaitBackground();

 private:
  struct Impl;
  db::Database& data_;
  filesystem::FileSystem& files_;
  LogFunc log_;
  std::function<void()> onCollectionsChanged_;
  ChangeFunc onChange_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ormund::records

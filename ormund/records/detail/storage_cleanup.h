// Private to ormund/records; include ormund/records/store.h instead.
// StorageCleanup: the stored files and folders that a write stops naming, removed only once the
// outermost transaction has committed. Until then the row that names them may still come back
// (a rollback of the write or of any level around it), so a rollback drops the list and removes
// nothing. Every store operation that leaves files behind (a replaced or detached file, a deleted
// record, a deleted collection) goes through it.
//
// A failed removal is only logged: the write has committed and stays. Single files are removed on
// the committing thread (a missing one is no error); folders, which may hold many files, on the
// store's background worker.
//
// Threads: a collector belongs to the one write that fills it; Schedule hands its lists over to
// the transaction, which runs them on the committing thread.
#pragma once

#include <string>
#include <vector>

namespace ormund::db {
class Tx;
}

namespace ormund::records {

class Store;

namespace detail {

class StorageCleanup {
 public:
  explicit StorageCleanup(Store& store) : store_(store) {}

  // One file by key ("<collection id>/<record id>/<name>").
  void AddFile(std::string key) { files_.push_back(std::move(key)); }
  // Everything under a folder prefix ("<collection id>/" or "<collection id>/<record id>/").
  void AddFolder(std::string prefix) { folders_.push_back(std::move(prefix)); }

  // Registers the collected removals as a commit hook of t (after the hooks registered before it)
  // and empties the collector. Nothing is registered when it is empty.
  void Schedule(db::Tx& t);

 private:
  Store& store_;
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
};

}  // namespace detail
}  // namespace ormund::records

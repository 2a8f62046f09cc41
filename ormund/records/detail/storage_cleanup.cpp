/*
 * Turns the collected file keys and folder prefixes into one commit hook on the transaction.
 */
#include "ormund/records/detail/storage_cleanup.h"

#include <utility>

#include "ormund/db/database.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/records/store.h"

namespace ormund::records::detail {

void StorageCleanup::Schedule(db::Tx& t) {
  if (files_.empty() && folders_.empty()) return;
  // The lists are moved into the hook and the store is captured by reference, so the store must
  // outlive the commit. A single file that is already missing is not reported.
  t.OnCommit([&store = store_, files = std::move(files_), folders = std::move(folders_)] {
    for (const auto& key : files) {
      if (Error e = store.files().Delete(key); e && !Is(e, filesystem::ErrNotFound)) {
        store.Log(LogLevel::Warn, "Failed to delete a replaced file", {{"file", key}, {"error", e.Text()}});
      }
    }
    for (const auto& prefix : folders) {
      store.RunInBackground([&store, prefix] {
        if (Error e = store.files().DeletePrefix(prefix)) {
          store.Log(LogLevel::Error,
                    "Failed to delete storage prefix (non critical error; usually could happen "
                    "because of S3 api limits)",
                    {{"prefix", prefix}, {"error", e.Text()}});
        }
      });
    }
  });
  // A moved-from vector has unspecified contents, so clearing leaves the collector empty for
  // reuse.
  files_.clear();
  folders_.clear();
}

}  // namespace ormund::records::detail

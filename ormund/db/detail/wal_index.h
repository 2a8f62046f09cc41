// Private to ormund/db.
//
// WalIndexHeader: a read-only view of the header of a SQLite data file's WAL index (the "-shm"
// file every connection in WAL mode shares). The header changes on every commit, by any process,
// and on nothing else but the restart of the log: a copy of it is a CommitMark. It is read the way
// SQLite's own readers read it: its two copies, with a barrier between them, must agree and carry
// a valid checksum; a header caught while a writer rewrites it reads as no mark.
//
// The mapping is of the index file as it is while the writer connection keeps it open (the
// process's own connections keep it from being truncated or removed); the driver asks for marks
// only while its writer is attached.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ormund/db/commit_mark.h"

namespace ormund::db::detail {

class WalIndexHeader {
 public:
  // Maps the index of the data file at dbPath; nullptr when there is none to map.
  static std::unique_ptr<WalIndexHeader> Open(const std::string& dbPath);
  ~WalIndexHeader();
  WalIndexHeader(const WalIndexHeader&) = delete;
  WalIndexHeader& operator=(const WalIndexHeader&) = delete;

  // The header now; nullopt while a writer is rewriting it or before the index is set up.
  std::optional<CommitMark> Read() const;

 private:
  explicit WalIndexHeader(const void* map) : map_(map) {}
  const void* map_;
};

}  // namespace ormund::db::detail

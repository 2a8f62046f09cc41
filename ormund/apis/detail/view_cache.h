// ViewCache: the bodies of anonymous views (a record by id, no query parameters) kept under the
// data file's commit mark (db::CommitMark), so that a record asked for again while nothing was
// committed is answered without reading the database or writing its JSON again.
//
// Exact by construction: an entry is used only while the mark is the one it was made under (any
// commit, by any process, changes it) and the collection definition is the very one it was written
// with (definitions are immutable snapshots, replaced on change). The mark must be taken before the
// read whose body is put: that read then sees at least what the mark says.
// Bounded by kMaxBytes of bodies and keys: a full cache is emptied before it takes more.
// Thread-safe: one mutex around the table; the work done under it is a lookup or an insertion.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ormund/db/commit_mark.h"

namespace ormund::records {
struct Collection;
}

namespace ormund::apis::detail {

class ViewCache {
 public:
  static constexpr size_t kMaxBytes = 8u << 20;

  ViewCache();
  ~ViewCache();
  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // The body, shared with the cache (a hit copies nothing), or null.
  std::shared_ptr<const std::string> Find(const db::CommitMark& mark, const records::Collection* coll,
                                          std::string_view id);
  // coll is kept alive with the entry so that its address is not reused by another definition.
  void Put(const db::CommitMark& mark, std::shared_ptr<const records::Collection> coll,
           std::string_view id, std::string body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ormund::apis::detail

// PageCache: the result of a one-pass list (its total and the row ids of its page) remembered per
// reader connection and SQLite data version, so that the same list asked again of an unchanged
// database reads only the page's rows instead of scanning the table. SQLite's data version of a
// connection changes whenever any other connection, of this process or another, has committed
// since; reader connections never write. So an entry is used only on the connection that made it,
// in a read transaction whose data version is the one it was made under: the answer is the one a
// new scan would give. A key is the statement's text with its bound values, the limit and the
// offset. Bounded: the least recently used of kCapacity entries is dropped.
// Thread-safe: one mutex around the table; the work done under it is a lookup or an insertion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ormund::query {

struct CachedPage {
  int64_t total = 0;
  std::vector<int64_t> rowids;  // the page's rows in the page's order
};

class PageCache {
 public:
  static constexpr size_t kCapacity = 128;

  // The process's cache.
  static PageCache& Shared();

  std::optional<CachedPage> Find(uint64_t conn, int64_t dataVersion, const std::string& key);
  void Put(uint64_t conn, int64_t dataVersion, const std::string& key, CachedPage page);

 private:
  PageCache();
  ~PageCache();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ormund::query

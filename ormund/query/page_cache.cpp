/*
 * Implements the page cache as a list in recency order plus a hash index into it, both guarded by
 * one mutex. Keys are prefixed with the connection id, and each entry also stores the data version
 * it was made under.
 */
#include "ormund/query/page_cache.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace ormund::query {

namespace {

// The decimal id ends at the newline, so keys of different connections never collide. Example:
// connection 3 gives "3\n" followed by the key.
std::string fullKey(uint64_t conn, const std::string& key) {
  std::string k = std::to_string(conn);
  k += '\n';
  k += key;
  return k;
}

}  // namespace

struct PageCache::Impl {
  // The entry keeps its own copy of the full key so that eviction can erase it from the index.
  struct Entry {
    std::string key;
    int64_t dataVersion;
    CachedPage page;
  };
  std::mutex mu;
  std::list<Entry> lru;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index;
};

PageCache::PageCache() : impl_(std::make_unique<Impl>()) {}
PageCache::~PageCache() = default;

PageCache& PageCache::Shared() {
  static PageCache cache;
  return cache;
}

std::optional<CachedPage> PageCache::Find(uint64_t conn, int64_t dataVersion, const std::string& key) {
  Impl& m = *impl_;
  std::lock_guard l(m.mu);
  auto it = m.index.find(fullKey(conn, key));
  // A version mismatch misses but leaves the entry in place; the next Put under the same key
  // overwrites it.
  if (it == m.index.end() || it->second->dataVersion != dataVersion) return std::nullopt;
  // A hit moves to the front, and the caller gets a copy of the page.
  m.lru.splice(m.lru.begin(), m.lru, it->second);
  return it->second->page;
}

void PageCache::Put(uint64_t conn, int64_t dataVersion, const std::string& key, CachedPage page) {
  Impl& m = *impl_;
  std::string k = fullKey(conn, key);
  std::lock_guard l(m.mu);
  // An existing key is refreshed in place, so the table never holds duplicates.
  if (auto it = m.index.find(k); it != m.index.end()) {
    it->second->dataVersion = dataVersion;
    it->second->page = std::move(page);
    m.lru.splice(m.lru.begin(), m.lru, it->second);
    return;
  }
  m.lru.push_front(Impl::Entry{k, dataVersion, std::move(page)});
  m.index.emplace(std::move(k), m.lru.begin());
  // At most kCapacity (128) entries remain. The back of the list, the least recently used entry,
  // is dropped.
  if (m.lru.size() > kCapacity) {
    m.index.erase(m.lru.back().key);
    m.lru.pop_back();
  }
}

}  // namespace ormund::query

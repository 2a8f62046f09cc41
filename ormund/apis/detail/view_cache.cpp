#include "ormund/apis/detail/view_cache.h"

#include <mutex>
#include <unordered_map>

namespace ormund::apis::detail {

namespace {
// What an entry costs beyond its key and body: the table's node and bucket, the string headers
// and the body's shared block.
constexpr size_t kEntryOverhead = 128;
}  // namespace

struct ViewCache::Impl {
  struct Entry {
    std::shared_ptr<const records::Collection> coll;
    std::shared_ptr<const std::string> body;
  };
  std::mutex mu;
  db::CommitMark mark;  // the mark every entry was made under; guarded by mu
  std::unordered_map<std::string, Entry> entries;  // by record id; guarded by mu
  size_t bytes = 0;                                // guarded by mu

  void reset(const db::CommitMark& m) {
    entries.clear();
    bytes = 0;
    mark = m;
  }
};

ViewCache::ViewCache() : impl_(std::make_unique<Impl>()) {}
ViewCache::~ViewCache() = default;

std::shared_ptr<const std::string> ViewCache::Find(const db::CommitMark& mark, const records::Collection* coll,
                                                   std::string_view id) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->mark != mark) {
    impl_->reset(mark);  // everything in it is of an older state
    return nullptr;
  }
  auto it = impl_->entries.find(std::string(id));
  if (it == impl_->entries.end() || it->second.coll.get() != coll) return nullptr;
  return it->second.body;
}

void ViewCache::Put(const db::CommitMark& mark, std::shared_ptr<const records::Collection> coll,
                    std::string_view id, std::string body) {
  const size_t cost = id.size() + body.size() + kEntryOverhead;
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->mark != mark) impl_->reset(mark);
  if (impl_->bytes + cost > kMaxBytes) impl_->reset(mark);
  auto [it, added] = impl_->entries.try_emplace(std::string(id));
  if (!added) impl_->bytes -= id.size() + it->second.body->size() + kEntryOverhead;
  it->second = Impl::Entry{std::move(coll), std::make_shared<const std::string>(std::move(body))};
  impl_->bytes += cost;
}

}  // namespace ormund::apis::detail

// Private to ormund/records; include ormund/records/store.h instead.
// The store's shared state: the collection cache snapshot and the background worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ormund/records/collection.h"
#include "ormund/records/store.h"
#include "ormund/util/result.h"

namespace ormund::db {
class Conn;
}

namespace ormund::records {

struct CollectionSnapshot {
  std::vector<std::shared_ptr<const Collection>> all;  // by name
  std::unordered_map<std::string, std::shared_ptr<const Collection>> byId;
  std::unordered_map<std::string, std::shared_ptr<const Collection>> byLowerName;
};

struct Store::Impl {
  mutable std::mutex cacheMu;
  std::shared_ptr<const CollectionSnapshot> snapshot;  // guarded by cacheMu

  std::mutex bgMu;
  std::condition_variable bgCv;    // work queued or stop
  std::condition_variable idleCv;  // queue drained
  std::deque<std::function<void()>> queue;  // guarded by bgMu
  bool stop = false;                        // guarded by bgMu
  bool busy = false;                        // guarded by bgMu
  std::thread worker;
};

namespace detail {
// Every collection definition as conn sees it, by name.
Result<std::vector<Collection>> loadCollections(db::Conn& conn);
// The definition with this id, or by name ignoring case; ErrNoRows when none.
Result<Collection> loadCollection(db::Conn& conn, std::string_view idOrName);
}  // namespace detail

}  // namespace ormund::records

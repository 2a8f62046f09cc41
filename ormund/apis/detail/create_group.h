// Private to ormund/apis; include the Bind*Api headers instead.
// CreateGroup: saves the records of concurrent create requests together. Requests that arrive
// while a group is being written queue up; the first of them then writes the whole queue in one
// transaction of the data file, each record in its own savepoint (so a record that fails its
// checks or its create rule fails alone and leaves nothing), and wakes the others when the group
// has committed. One commit for many records instead of one each, and no crowd of threads
// waiting on the writer: what makes creates under load cheap. A lone request is written at once.
// A writer that finds more requests queued when its group has committed writes those too, up to
// a few groups: it is already running, while handing over would cost the next writer a wake-up
// on the one path every create goes through.
// Threads: Save is called concurrently; the queue is guarded by mu_.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "ormund/util/error.h"

namespace ormund::db {
class Database;
class Tx;
}  // namespace ormund::db

namespace ormund::apis::detail {

class CreateGroup {
 public:
  explicit CreateGroup(db::Database& data) : data_(data) {}

  // Runs save inside the group's transaction (in a savepoint of its own) and returns its error,
  // or the group's commit error. save must not start a transaction of another data file.
  Error Save(const std::function<Error(db::Tx&)>& save);

 private:
  static constexpr size_t kMaxGroup = 128;
  static constexpr int kMaxRounds = 4;  // groups one writer writes before handing over
  struct Item {
    const std::function<Error(db::Tx&)>* save;
    Error err;
    bool done = false;
    std::condition_variable cv;
  };
  db::Database& data_;
  std::mutex mu_;
  // Requests not yet taken into a group, oldest first; guarded by mu_. When no writer is at work,
  // the front one becomes the writer. Shared so that the writer can wake
  // the members of its group after letting go of mu_ (an item outlives its owner's return).
  std::deque<std::shared_ptr<Item>> queue_;
  bool writing_ = false;  // a writer is at work; guarded by mu_
};

}  // namespace ormund::apis::detail

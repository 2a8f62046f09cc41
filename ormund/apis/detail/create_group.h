// Private to ormund/apis; include the Bind*Api headers instead.
// CreateGroup: saves the records of concurrent create requests together. The first request to
// arrive while no group is being written leads: it lets the other requests ready on its thread
// run first (one turn of the event loop), so that those that are creates queue behind it, then
// writes the whole queue in one transaction of the data file, each record in its own savepoint
// (so a record that fails its checks or its create rule fails alone and leaves nothing), and
// wakes the others when the group has committed. One commit for many records instead of one
// each: what makes creates under load cheap. A leader that finds more requests queued when its
// group has committed writes those too, up to a few groups, then hands the lead to the next.
// Waiting requests are suspended fibers (ormund/fiber), never blocked threads. Outside a fiber,
// or inside a transaction of the data file already, a record is written on its own at once.
// Threads: Save is called concurrently; the queue is guarded by mu_.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "ormund/fiber/sync.h"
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
  static constexpr int kMaxRounds = 4;  // groups one leader writes before handing over
  // One request; lives on its fiber's stack until `done` is set.
  struct Item {
    const std::function<Error(db::Tx&)>* save;
    Error err;
    bool lead = false;  // woken to lead rather than because it was written; guarded by mu_
    fiber::Event done;
  };
  void lead(Item& self);

  db::Database& data_;
  std::mutex mu_;
  std::deque<Item*> queue_;  // not yet written, oldest first; guarded by mu_
  bool writing_ = false;     // a leader is at work; guarded by mu_
};

}  // namespace ormund::apis::detail

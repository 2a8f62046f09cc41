#include "ormund/apis/detail/create_group.h"

#include <exception>
#include <vector>

#include "ormund/db/database.h"

namespace ormund::apis::detail {

Error CreateGroup::Save(const std::function<Error(db::Tx&)>& save) {
  if (!fiber::CanSuspend()) return data_.Write(save);
  Item self;
  self.save = &save;
  bool leading = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(&self);
    if (!writing_) writing_ = leading = self.lead = true;
  }
  if (!leading) {
    self.done.Wait();
    std::lock_guard<std::mutex> l(mu_);
    if (!self.lead) return self.err;  // written by a leader
  }
  lead(self);
  return self.err;
}

// Writes groups from the queue (which holds self until it is written), then hands over.
void CreateGroup::lead(Item& self) {
  fiber::Yield();  // the creates ready on this thread queue up behind this one
  std::unique_lock<std::mutex> l(mu_);
  for (int round = 0; round < kMaxRounds && !queue_.empty(); ++round) {
    std::vector<Item*> group;
    while (!queue_.empty() && group.size() < kMaxGroup) {
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    l.unlock();
    Error commit;
    try {
      commit = data_.Write([&](db::Tx& tx) -> Error {
        for (Item* it : group) it->err = tx.Nested(*it->save);
        return Error();
      });
    } catch (const std::exception& e) {
      // Nothing below should throw; if something does, no waiting request may be left behind.
      commit = Errorf("saving the record: %s", e.what());
    } catch (...) {
      commit = Error::New("saving the record failed");
    }
    for (Item* it : group) {
      if (commit) it->err = commit;
      // An item is gone once woken: nothing of it is touched after Set.
      if (it != &self) it->done.Set();
    }
    l.lock();
  }
  Item* next = nullptr;
  if (queue_.empty()) {
    writing_ = false;
  } else {
    next = queue_.front();  // stays queued: it writes itself in its first group
    next->lead = true;
  }
  l.unlock();
  if (next) next->done.Set();
}

}  // namespace ormund::apis::detail

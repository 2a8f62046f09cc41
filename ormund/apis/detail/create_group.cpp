#include "ormund/apis/detail/create_group.h"

#include <exception>
#include <vector>

#include "ormund/db/database.h"

namespace ormund::apis::detail {

Error CreateGroup::Save(const std::function<Error(db::Tx&)>& save) {
  auto self = std::make_shared<Item>();
  self->save = &save;
  std::unique_lock<std::mutex> l(mu_);
  queue_.push_back(self);
  while (!self->done && queue_.front() != self) self->cv.wait(l);
  if (self->done) return self->err;

  // This request writes the group: itself and whoever queued behind it so far.
  std::vector<std::shared_ptr<Item>> group;
  for (const auto& it : queue_) {
    if (group.size() == kMaxGroup) break;
    group.push_back(it);
  }
  l.unlock();
  Error commit;
  try {
    commit = data_.Write([&](db::Tx& tx) -> Error {
      for (const auto& it : group) it->err = tx.Nested(*it->save);
      return Error();
    });
  } catch (const std::exception& e) {
    // Nothing below should throw; if something does, no waiting request may be left behind.
    commit = Errorf("saving the record: %s", e.what());
  } catch (...) {
    commit = Error::New("saving the record failed");
  }
  l.lock();
  for (const auto& it : group) {
    if (commit) it->err = commit;
    queue_.pop_front();
    it->done = true;
  }
  std::shared_ptr<Item> next = queue_.empty() ? nullptr : queue_.front();
  l.unlock();
  // Woken outside the lock, so that they do not wake only to wait for it.
  for (const auto& it : group) {
    if (it != self) it->cv.notify_one();
  }
  if (next) next->cv.notify_one();  // the writer of the next group
  return self->err;
}

}  // namespace ormund::apis::detail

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
  while (!self->done && (writing_ || queue_.front() != self)) self->cv.wait(l);
  if (self->done) return self->err;

  writing_ = true;
  for (int round = 0; round < kMaxRounds && !queue_.empty(); ++round) {
    // A group: whoever queued so far (this request itself in the first round).
    std::vector<std::shared_ptr<Item>> group;
    while (!queue_.empty() && group.size() < kMaxGroup) {
      group.push_back(std::move(queue_.front()));
      queue_.pop_front();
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
      it->done = true;
    }
    l.unlock();
    // Woken outside the lock, so that they do not wake only to wait for it.
    for (const auto& it : group) {
      if (it != self) it->cv.notify_one();
    }
    l.lock();
  }
  writing_ = false;
  std::shared_ptr<Item> next = queue_.empty() ? nullptr : queue_.front();
  l.unlock();
  if (next) next->cv.notify_one();  // the writer of what is left
  return self->err;
}

}  // namespace ormund::apis::detail

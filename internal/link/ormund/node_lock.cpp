/*
 * Adapts the database's node locks to processor::CrossNodeLock. LinkNodeLock turns a link id into
 * its lock key and maps the busy error, and HeldLink wraps the database's held lock so that Lost
 * is answered by it.
 */
#include "internal/link/ormund/node_lock.h"

#include "internal/processor/api.h"
#include "ormund/core/app.h"
#include "ormund/db/node_lock.h"

namespace links::host {

namespace {

class HeldLink final : public processor::CrossNodeLock::Held {
 public:
  explicit HeldLink(std::unique_ptr<ormund::db::NodeLocks::Held> h) : h_(std::move(h)) {}
  bool Lost() const override { return h_->Lost(); }

 private:
  std::unique_ptr<ormund::db::NodeLocks::Held> h_;
};

class LinkNodeLock final : public processor::CrossNodeLock {
 public:
  explicit LinkNodeLock(std::unique_ptr<ormund::db::NodeLocks> locks) : locks_(std::move(locks)) {}

  ormund::Result<std::unique_ptr<Held>> Acquire(const std::string& recordID,
                                                std::chrono::milliseconds wait) override {
    auto h = locks_->Acquire("link:" + recordID, wait);
    if (!h.ok()) {
      // The busy error is wrapped, not replaced: its text stays in the message, and Is still finds
      // ErrRecordBusy for the API.
      if (ormund::Is(h.error(), ormund::db::ErrLockBusy)) {
        return ormund::Errorf("%v: %w", h.error(), processor::ErrRecordBusy);
      }
      return h.error();
    }
    // The upcast is explicit so the result holds the interface type.
    return std::unique_ptr<Held>(std::make_unique<HeldLink>(std::move(*h)));
  }

 private:
  std::unique_ptr<ormund::db::NodeLocks> locks_;
};

}  // namespace

std::shared_ptr<processor::CrossNodeLock> NewLinkNodeLock(ormund::core::App& app) {
  return std::make_shared<LinkNodeLock>(ormund::db::NewNodeLocks(app.DataDB()));
}

}  // namespace links::host

// Hook<E>: an ordered list of handlers for one kind of event. Trigger() runs them as a chain:
// each handler does its work and passes on by calling e.Next(), which runs the next handler (and
// finally the `last` step given to Trigger). A handler that returns without calling Next() stops
// the chain there; whatever it returns is the result of Trigger(). Handlers run in ascending
// priority; handlers of equal priority in the order they were bound.
// Callers: the host binds its own handlers (with negative priorities where they must run first)
// and the program binds its hooks with the default priority 0.
// Threads: Bind/Unbind may be called from any thread; Trigger runs on the caller's thread over a
// snapshot of the handlers taken when it starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormund/util/error.h"
#include "ormund/util/mutex.h"

namespace ormund::core {

// Base of every event passed through a Hook.
class HookEvent {
 public:
  // Runs the rest of the chain and returns its result; success when nothing follows.
  Error Next() { return next_ ? next_() : Error(); }

 private:
  template <class E>
  friend class Hook;
  std::function<Error()> next_;
};

template <class E>
class Hook {
 public:
  using Handler = std::function<Error(E&)>;

  // Binds fn. A non-empty id replaces the handler bound under the same id (keeping nothing of
  // it); an empty id gets a generated one. Returns the id.
  std::string Bind(Handler fn, int priority = 0, std::string id = "") {
    ormund::MutexLock l(mu_);
    if (id.empty()) {
      id = "__hook_" + std::to_string(++seq_);
    } else {
      std::erase_if(bindings_, [&](const Binding& b) { return b.id == id; });
    }
    Binding b{id, priority, ++order_, std::move(fn)};
    auto at = std::upper_bound(bindings_.begin(), bindings_.end(), b,
                               [](const Binding& x, const Binding& y) {
                                 return x.priority != y.priority ? x.priority < y.priority
                                                                 : x.order < y.order;
                               });
    bindings_.insert(at, std::move(b));
    return id;
  }

  void Unbind(std::string_view id) {
    ormund::MutexLock l(mu_);
    std::erase_if(bindings_, [&](const Binding& b) { return b.id == id; });
  }

  size_t Length() const {
    ormund::MutexLock l(mu_);
    return bindings_.size();
  }

  // Runs the chain over e; `last` (may be empty) runs after the last handler that passes on.
  Error Trigger(E& e, Handler last = {}) const {
    std::vector<Handler> chain;
    {
      ormund::MutexLock l(mu_);
      chain.reserve(bindings_.size() + 1);
      for (const auto& b : bindings_) chain.push_back(b.fn);
    }
    if (last) chain.push_back(std::move(last));

    HookEvent& he = e;
    size_t i = 0;
    auto saved = std::move(he.next_);  // a Trigger nested on the same event keeps the outer chain
    he.next_ = [&]() -> Error {
      if (i >= chain.size()) return Error();
      return chain[i++](e);
    };
    Error err = he.next_();
    he.next_ = std::move(saved);
    return err;
  }

 private:
  struct Binding {
    std::string id;
    int priority;
    uint64_t order;
    Handler fn;
  };
  mutable ormund::Mutex mu_;
  std::vector<Binding> bindings_ GUARDED_BY(mu_);  // sorted by (priority, order)
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  uint64_t order_ GUARDED_BY(mu_) = 0;
};

}  // namespace ormund::core

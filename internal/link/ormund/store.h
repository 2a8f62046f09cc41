// Store is the processing store for links: it loads a Link from the `links` collection and writes
// one back, field by field. It holds only the application handle and keeps no record between calls.
// A missing record (or an empty id) is the record store's "sql: no rows in result set".
// Threads: no state; any number of requests may use one Store at once. A Get followed by a Save
// is not atomic unless both run inside RunInTransaction (the processing API serialises work on one
// link either way).
#pragma once

#include <memory>
#include <string>

#include "internal/link/model.h"
#include "internal/processor/executor.h"

namespace ormund::core {
class App;
}
namespace ormund::records {
class Record;
}

namespace links::host {

class Store : public processor::Store {
 public:
  explicit Store(ormund::core::App& app) : app_(app) {}

  // A new Link, or the record store's error unchanged.
  ormund::Result<processor::RecordPtr> Get(const std::string& id) override;
  // Writes initial_url, status, current_phase, completed_phases, phase_results and (only when
  // present) error_message; makes the record anew when it cannot be found. The record store's
  // error unchanged.
  ormund::Error Save(processor::Record& record) override;
  // One transaction of the data database: the record store's calls that fn makes on this thread
  // (the link's saves) join it.
  ormund::Error RunInTransaction(const std::function<ormund::Error()>& fn) override;

  // The Link of a loaded `links` record (JSON fields that hold nothing, null or what does not
  // decode give none).
  static Link FromRecord(const ormund::records::Record& r);

 private:
  ormund::core::App& app_;
};

std::shared_ptr<Store> New(ormund::core::App& app);

}  // namespace links::host

// Store keeps downloaded pages as records of `fetched_files` (collection hxc_2970227609), the
// bytes attached to the `file` field and the link in `link`. A thin adapter: it holds only the
// application handle, and every error of the record store reaches the caller unchanged.
// Threads: no state of its own; any number of requests may use one Store at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/fetched_file/store.h"

namespace ormund::core {
class App;
}

namespace fetched_file::host {

class Store : public fetched_file::Store {
 public:
  explicit Store(ormund::core::App& app) : app_(app) {}

  ormund::Result<std::string> Create(const std::string& linkID, std::string fileBytes,
                                       const std::string& filename) override;
  ormund::Result<FetchedFile> Get(const std::string& id) override;
  ormund::Result<std::vector<FetchedFile>> GetByLink(const std::string& linkID) override;
  ormund::Error Delete(const std::string& id) override;

 private:
  ormund::core::App& app_;
};

std::shared_ptr<Store> New(ormund::core::App& app);

}  // namespace fetched_file::host

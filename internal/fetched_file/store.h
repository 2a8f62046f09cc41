// Store keeps what fetchers download, one record with an attached file per download. Fetchers
// write through this interface only (Create); fetched_file::host::Store is the record-store
// implementation. Errors of the record store reach the caller unchanged.
// Threads: implementations keep no state of their own and may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/fetched_file/model.h"
#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace fetched_file {

class Store {
 public:
  virtual ~Store();
  // Saves fileBytes under the given name (the stored name is derived from it) for the link, and
  // returns the new record's id. "cannot create an empty file" for no bytes.
  virtual ormund::Result<std::string> Create(const std::string& linkID, std::string fileBytes,
                                             const std::string& filename) = 0;
  virtual ormund::Result<FetchedFile> Get(const std::string& id) = 0;
  // Newest first; an empty list when the link has none.
  virtual ormund::Result<std::vector<FetchedFile>> GetByLink(const std::string& linkID) = 0;
  virtual ormund::Error Delete(const std::string& id) = 0;
};

using StorePtr = std::shared_ptr<Store>;

}  // namespace fetched_file

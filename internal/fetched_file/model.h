// FetchedFile is one record of the `fetched_files` collection: a page a fetcher downloaded for a
// link, kept as a file attached to the record. A fresh value on every read; the caller owns it.
// Threads: a plain value.
#pragma once

#include <string>

#include "ormund/util/time.h"

namespace fetched_file {

struct FetchedFile {
  std::string ID;
  std::string LinkID;  // "" when the record has no link
  std::string File;    // the stored file name; "" when the record has no file
  ormund::Time Created;
  ormund::Time Updated;
};

}  // namespace fetched_file

// CommitMark: a mark of a database's committed state that costs no lock and no system call to take.
// Two equal marks taken at two moments mean that nothing was committed in between, by this process
// or by any other, so an answer read under the first is still the answer. Readers use it to keep
// results of reads (see Database::Mark) exact without asking the database again.
#pragma once

#include <array>
#include <cstdint>

namespace ormund::db {

struct CommitMark {
  std::array<uint32_t, 12> words{};
  friend bool operator==(const CommitMark&, const CommitMark&) = default;
};

}  // namespace ormund::db

// The list of collection definitions (`_collections`): a filter and sort resolver over its
// columns and one page of collection ids.
// Threads: pure functions; statements run on the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ormund/query/table_list.h"

namespace ormund::query {

// Identifiers of filters and sorts over collections: id, name, type, system, created, updated.
IdentResolver CollectionResolver(const Dialect& d);

// Appends the ids of a page of collections matching cond, in order (oldest first when empty), to
// ids. Returns the count of matching collections (-1: not counted).
Result<int64_t> ListCollectionIds(db::Conn& conn, const SqlPart& cond, const SqlPart& order,
                                  const PageWindow& window, std::vector<std::string>& ids);

}  // namespace ormund::query

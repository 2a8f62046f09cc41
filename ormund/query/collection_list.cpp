/*
 * Lists pages of the `_collections` table through the generic table listing, with a resolver that
 * exposes six of its columns under their own names.
 */
#include "ormund/query/collection_list.h"

#include "ormund/db/database.h"

namespace ormund::query {

IdentResolver CollectionResolver(const Dialect& d) {
  return ColumnResolver(d, {{"id", "id"}, {"name", "name"}, {"type", "type"}, {"system", "system"},
                         {"created", "created"}, {"updated", "updated"}});
}

Result<int64_t> ListCollectionIds(db::Conn& conn, const SqlPart& cond, const SqlPart& order,
                                  const PageWindow& window, std::vector<std::string>& ids) {
  // When order is empty, the fallback sort is "created ASC, name ASC". Each row's first column is
  // appended to ids as text.
  return ListTable(conn, "_collections", "id", cond, order, "created ASC, name ASC", false, window,
                   [&](const db::Stmt& st) { ids.emplace_back(st.ColumnText(0)); });
}

}  // namespace ormund::query

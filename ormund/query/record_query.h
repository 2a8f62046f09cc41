// Statements over a collection's records: the select list, records read from rows, reads by
// condition, order and page, counts, and the SQL conditions of access rules, client filters and
// relation expansion (through the filter language and the record resolver, so every value is a
// bound parameter).
// Thread-safe: functions over the store's cached collections; statements run on the caller's
// connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/filter/filter.h"
#include "ormund/query/request_info.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}
namespace ormund::db {
class Conn;
class Stmt;
}  // namespace ormund::db
namespace ormund::records {
class Collection;
class Record;
}  // namespace ormund::records

namespace ormund::query {

class Dialect;

using filter::IdentResolver;
using filter::Resolved;
using filter::Scope;
using filter::SqlPart;

using CollectionPtr = std::shared_ptr<const records::Collection>;

// "\"links\".\"id\", \"links\".\"initial_url\", ..." in field order. The table and column names
// must be safe identifiers (CheckTable).
std::string SelectList(const records::Collection& c);
Error CheckTable(const records::Collection& c);
// A record from the columns of SelectList, starting at column first.
records::Record RecordFromRow(const CollectionPtr& c, const db::Stmt& st, int first = 0);

// Steps st to its end and makes a record of c of every row (columns as SelectList gives them);
// room for `expected` records is made first.
Result<std::vector<records::Record>> ReadRecords(db::Stmt& st, const CollectionPtr& c, size_t expected);

// The condition of an access rule for a client: nullopt when the rule admits every record (an
// empty rule, or a superuser); an error when it is null (superusers only) — callers check that
// first — or does not compile.
Result<std::optional<SqlPart>> RuleCondition(core::App& app, const CollectionPtr& c,
                                             const std::optional<std::string>& rule,
                                             const RequestInfo& info,
                                             const records::Record* current = nullptr);

// The condition of a client's filter (hidden fields only for superusers; the client limits).
Result<SqlPart> FilterCondition(core::App& app, const CollectionPtr& c, std::string_view filter,
                                const RequestInfo& info);
Result<SqlPart> SortClause(core::App& app, const CollectionPtr& c, std::string_view sort,
                           const RequestInfo& info);

// Records of c matching every condition (joined with AND), in the order given, limit 0 = none.
Result<std::vector<records::Record>> QueryRecords(db::Conn& conn, const CollectionPtr& c,
                                                  const std::vector<SqlPart>& where,
                                                  const SqlPart& orderBy = {}, int64_t limit = 0,
                                                  int64_t offset = 0);
// One page of the records of c matching every condition, in the order given with ties broken by
// the row id (ascending, the order of insertion): the page is chosen over the sort keys and row
// ids, and only its rows are read. Without an order, QueryRecords.
Result<std::vector<records::Record>> QueryPage(db::Conn& conn, const CollectionPtr& c,
                                               const std::vector<SqlPart>& where,
                                               const SqlPart& orderBy, int64_t limit, int64_t offset);
// The number of records of c matching every condition (the conditions join nothing into the
// statement, so a plain count counts each record once).
Result<int64_t> CountRecords(db::Conn& conn, const CollectionPtr& c, const std::vector<SqlPart>& where);

// "\"t\".\"id\" = ?": the record of c with this id.
SqlPart IdEquals(const records::Collection& c, std::string_view id);
// "\"t\".\"column\" IN (?, ...)" over ids[from, to): the records of c whose column is one of them.
SqlPart ColumnIn(const records::Collection& c, const std::string& column, const std::vector<std::string>& ids,
                 size_t from, size_t to);
// The records of c whose multi-value column holds one of ids[from, to).
SqlPart ListHoldsAny(const Dialect& d, const records::Collection& c, const std::string& column,
                     const std::vector<std::string>& ids, size_t from, size_t to);

// True when the record with this id exists and passes every condition.
Result<bool> RecordMatches(db::Conn& conn, const CollectionPtr& c, std::string_view id,
                           const std::vector<SqlPart>& where);

}  // namespace ormund::query

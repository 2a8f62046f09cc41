// Private to ormund/records; include ormund/records/store.h instead.
// Index statements of collection definitions. They are never run as written: each is parsed
// against a narrow grammar and rebuilt with validated, quoted identifiers and escaped literals:
//   CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table (column [COLLATE c] [ASC|DESC], ...)
//          [WHERE condition of columns, literals, comparisons, IS [NOT] NULL, AND, OR, NOT, ()]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ormund/util/result.h"

namespace ormund::query {
class Dialect;
}  // namespace ormund::query

namespace ormund::records::detail {

struct IndexColumn {
  std::string name;
  std::string collation;  // "NOCASE", "BINARY", "RTRIM" or ""
  std::string order;      // " ASC", " DESC" or ""
};

struct IndexDef {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // column names, for checks
  std::vector<IndexColumn> entries;  // the columns as written
  std::string whereSql;              // "" when none
};

Result<IndexDef> ParseIndex(std::string_view sql);
// The statement that creates def on table in dialect d.
std::string IndexSQL(const query::Dialect& d, const IndexDef& def, std::string_view table);

}  // namespace ormund::records::detail

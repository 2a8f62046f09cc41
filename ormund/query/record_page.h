// The page of the records list and its total, by the cheapest of two plans with the same result:
// - one pass: when the order is one column of the table that no index serves, the matching rows'
//   ids and keys are read once, in the direction the newest rows come first when the order is
//   descending, the best offset+limit kept here (SQLite's ordering of values, ties by row id
//   ascending), counted on the way, and the page's rows read afterwards in the same snapshot;
// - otherwise a plain count and QueryPage.
// Thread-safe: the plan choice of a statement is remembered process-wide behind a mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "ormund/query/record_query.h"

namespace ormund::query {

struct RecordPage {
  std::vector<records::Record> items;
  int64_t total = -1;  // -1: not counted
};

Result<RecordPage> ListRecordPage(db::Conn& conn, const CollectionPtr& c, const std::vector<SqlPart>& where,
                                  const SqlPart& orderBy, int64_t limit, int64_t offset, bool count);

}  // namespace ormund::query

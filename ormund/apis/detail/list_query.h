// Private to ormund/apis; include the Bind*Api headers instead.
// The paging parameters of list routes (page, perPage, sort, filter, skipTotal) and the list
// reply's envelope.
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "ormund/query/table_list.h"
#include "ormund/util/result.h"

namespace ormund::http {
class RequestEvent;
}

namespace ormund::apis::detail {

struct ListParams {
  int64_t page = 1;
  int64_t perPage = 30;
  bool skipTotal = false;
  std::string filter;
  std::string sort;
  // Rows to skip; a page past what int64 can count saturates, which SQLite answers with no rows
  // (an empty page, as any page past the end).
  int64_t Offset() const {
    if (page - 1 > INT64_MAX / perPage) return INT64_MAX;
    return perPage * (page - 1);
  }
  query::PageWindow Window() const { return {perPage, Offset(), !skipTotal}; }
};

// Reads and bounds the parameters (page from 1; perPage 30 by default, at most 1000). A malformed
// whole number or boolean is the 400 error reply.
Result<ListParams> ReadListParams(const http::RequestEvent& ev);

// {"items":[...],"page":..,"perPage":..,"totalItems":..,"totalPages":..}; total < 0: skipped.
std::string ListEnvelope(const std::string& itemsJSON, const ListParams& p, int64_t total);

}  // namespace ormund::apis::detail

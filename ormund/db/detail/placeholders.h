// Private to ormund/db; include ormund/db/database.h instead.
//
// The parameters of the host's SQL (`?` and `?N`, numbered as SQLite numbers them: a bare `?`
// takes one more than the largest number so far) rewritten into PostgreSQL's `$N`. Only real
// placeholders change: a `?` inside a string literal ('...', E'...', $tag$...$tag$), a quoted
// identifier ("...", `...`) or a comment (--, nested /* */) is left as it is. PostgreSQL's jsonb
// operators spelled with `?` are therefore unavailable; use jsonb_exists() and its kin.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund::db::detail {

struct PgSql {
  std::string sql;  // with $N placeholders
  int params = 0;   // the largest N
};

// An error for ?0 or a number above 32767 (PostgreSQL's limit).
Result<PgSql> RewritePlaceholders(std::string_view sql);

}  // namespace ormund::db::detail

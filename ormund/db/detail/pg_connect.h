// Private to ormund/db. What the engine's PostgreSQL connections (the pooled ones and the
// sessions of their own) share: opening a connection and reading libpq's errors.
#pragma once

#include <string>
#include <string_view>

#include "ormund/util/result.h"

typedef struct pg_conn PGconn;

namespace ormund::db::detail {

// Connects with libpq's keyword/value pairs (nullptr-terminated; "dbname" may hold a URL, whose
// settings then apply over the earlier pairs). Notices ("... does not exist, skipping") are
// dropped rather than printed. A connection refused or failed is "connecting to the database:
// <reason>" wrapping ErrConnectionLost (SQLSTATE 08001).
Result<PGconn*> PgConnect(const char* const* keys, const char* const* values);

// The first line of a libpq message, without its "ERROR:  " or "FATAL:  " ("unknown error" when
// there is none).
std::string PgFirstLine(const char* msg);

// Whether an SQLSTATE says the session itself is gone: connection exceptions (class 08) and the
// server shutting down or ending the session (57P01 to 57P03).
bool PgConnectionLevel(std::string_view sqlstate);

}  // namespace ormund::db::detail

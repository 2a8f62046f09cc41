/*
 * Opens libpq connections and turns libpq's error text and SQLSTATEs into the forms the engine
 * reports. PgConnect uses PgFirstLine for its message, and PgConnectionLevel sorts the SQLSTATE of
 * a failed command.
 */
#include "ormund/db/detail/pg_connect.h"

#include <libpq-fe.h>

#include "ormund/db/database.h"

namespace ormund::db::detail {

Result<PGconn*> PgConnect(const char* const* keys, const char* const* values) {
  // The final 1 lets a URL held in "dbname" expand into settings of its own.
  PGconn* pg = PQconnectdbParams(keys, values, 1);
  if (!pg) return Error::New("connecting to the database: out of memory");
  if (PQstatus(pg) != CONNECTION_OK) {
    Error err = Error::WithPayload("connecting to the database: " + PgFirstLine(PQerrorMessage(pg)),
                                   PostgresError{"08001"}, ErrConnectionLost);
    PQfinish(pg);
    return err;
  }
  // An empty processor drops the notices that libpq would otherwise print.
  PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
  return pg;
}

std::string PgFirstLine(const char* msg) {
  std::string s = msg ? msg : "";
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  if (s.rfind("ERROR:  ", 0) == 0) s.erase(0, 8);
  if (s.rfind("FATAL:  ", 0) == 0) s.erase(0, 8);
  return s.empty() ? "unknown error" : s;
}

bool PgConnectionLevel(std::string_view sqlstate) {
  return sqlstate.substr(0, 2) == "08" || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

}  // namespace ormund::db::detail

/*
 * Gives one libpq connection, outside any pool, a small life cycle. Open connects with fixed
 * timeouts and keepalives, Query runs one parameterised command and returns its first cell, and
 * probe checks an idle session without a round trip. A failure at connection level sets broken_,
 * which stays set. broken() also asks libpq for the connection's status, and Query refuses to run
 * once either says the session is gone.
 */
#include "ormund/db/detail/pg_session.h"

#include <libpq-fe.h>
#include <poll.h>

#include "ormund/db/database.h"
#include "ormund/db/detail/pg_connect.h"

namespace ormund::db::detail {

Result<std::unique_ptr<PgSession>> PgSession::Open(const std::string& url, const std::string& appName) {
  const char* keys[] = {"connect_timeout", "application_name", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "dbname", "client_encoding",
                        nullptr};
  // Each value pairs with the key at the same index. Keepalives start after 10 s idle and give up
  // after three probes 5 s apart, about 25 s in all.
  const char* vals[] = {"10", appName.c_str(), "1", "10", "5", "3", url.c_str(), "UTF8", nullptr};
  auto pg = PgConnect(keys, vals);
  if (!pg.ok()) return pg.error();
  return std::unique_ptr<PgSession>(new PgSession(*pg));
}

PgSession::~PgSession() { PQfinish(pg_); }

bool PgSession::broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }

bool PgSession::probe() {
  if (broken()) return true;
  pollfd p{PQsocket(pg_), POLLIN, 0};
  // A negative socket means libpq holds no live connection.
  if (p.fd < 0) return broken_ = true;
  // Idle, nothing is owed to us: anything to read is the server ending the session (as the
  // engine's own connections judge it).
  if (poll(&p, 1, 0) != 0) broken_ = true;
  return broken_;
}

Result<std::string> PgSession::Query(const std::string& sql, const std::vector<std::string>& params) {
  if (broken()) {
    return Error::WithPayload("database connection lost: the connection was closed",
                              PostgresError{"08003"}, ErrConnectionLost);
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  // A null type array lets the server infer each parameter's type; parameters go as text, and the
  // final 0 asks for a text result.
  PGresult* res = PQexecParams(pg_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  const auto st = PQresultStatus(res);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    std::string out;
    if (PQntuples(res) > 0 && PQnfields(res) > 0) out = PQgetvalue(res, 0, 0);
    PQclear(res);
    return out;
  }
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string sqlstate = state ? state : "";
  std::string text = PgFirstLine(res ? PQresultErrorMessage(res) : PQerrorMessage(pg_));
  // When the result carries no message, the connection's own message is tried instead.
  if (text == "unknown error") text = PgFirstLine(PQerrorMessage(pg_));
  PQclear(res);
  const bool lost = PQstatus(pg_) != CONNECTION_OK || PgConnectionLevel(sqlstate);
  if (lost) {
    broken_ = true;
    return Error::WithPayload("database connection lost: " + text,
                              PostgresError{sqlstate.empty() ? "08006" : sqlstate}, ErrConnectionLost);
  }
  return Error::WithPayload(text, PostgresError{sqlstate});
}

}  // namespace ormund::db::detail

#include "ormund/db/detail/pg_session.h"

#include <libpq-fe.h>
#include <poll.h>

#include "ormund/db/database.h"

namespace ormund::db::detail {

namespace {

std::string firstLine(const char* msg) {
  std::string s = msg ? msg : "";
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  if (s.rfind("ERROR:  ", 0) == 0) s.erase(0, 8);
  if (s.rfind("FATAL:  ", 0) == 0) s.erase(0, 8);
  return s.empty() ? "unknown error" : s;
}

}  // namespace

Result<std::unique_ptr<PgSession>> PgSession::Open(const std::string& url, const std::string& appName) {
  const char* keys[] = {"connect_timeout", "application_name", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "dbname", "client_encoding",
                        nullptr};
  const char* vals[] = {"10", appName.c_str(), "1", "10", "5", "3", url.c_str(), "UTF8", nullptr};
  PGconn* pg = PQconnectdbParams(keys, vals, 1);
  if (!pg) return Error::New("connecting to the database: out of memory");
  if (PQstatus(pg) != CONNECTION_OK) {
    Error err = Error::WithPayload("connecting to the database: " + firstLine(PQerrorMessage(pg)),
                                   PostgresError{"08001"}, ErrConnectionLost);
    PQfinish(pg);
    return err;
  }
  PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgSession>(new PgSession(pg));
}

PgSession::~PgSession() { PQfinish(pg_); }

bool PgSession::broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }

bool PgSession::probe() {
  if (broken()) return true;
  pollfd p{PQsocket(pg_), POLLIN, 0};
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
  std::string text = firstLine(res ? PQresultErrorMessage(res) : PQerrorMessage(pg_));
  if (text == "unknown error") text = firstLine(PQerrorMessage(pg_));
  PQclear(res);
  const bool lost = PQstatus(pg_) != CONNECTION_OK || sqlstate.rfind("08", 0) == 0 ||
                    sqlstate.rfind("57P0", 0) == 0;
  if (lost) {
    broken_ = true;
    return Error::WithPayload("database connection lost: " + text,
                              PostgresError{sqlstate.empty() ? "08006" : sqlstate}, ErrConnectionLost);
  }
  return Error::WithPayload(text, PostgresError{sqlstate});
}

}  // namespace ormund::db::detail

#include "tests/testing/postgres.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace testing_util {

namespace {

// url with its database (the path after the authority) replaced by db.
std::string withDatabase(const std::string& url, const std::string& db) {
  const size_t authority = url.find("://");
  const size_t start = url.find_first_of("/?", authority == std::string::npos ? 0 : authority + 3);
  if (start == std::string::npos) return url + "/" + db;
  if (url[start] == '?') return url.substr(0, start) + "/" + db + url.substr(start);
  const size_t end = url.find('?', start);
  return url.substr(0, start) + "/" + db + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace

std::string PostgresTestDb::ServerUrl() {
  if (const char* u = std::getenv("ORMUND_TEST_POSTGRES_URL"); u && *u) return u;
  if (const char* f = std::getenv("ORMUND_TEST_POSTGRES_URL_FILE"); f && *f) {
    std::ifstream in(f);
    std::string url;
    std::getline(in, url);
    return url;
  }
  return "";
}

std::string PostgresTestDb::AdminExec(const std::string& sql) {
  const std::string server = ServerUrl();
  if (server.empty()) return "no PostgreSQL test server";
  PGconn* pg = PQconnectdb(server.c_str());
  std::string err;
  if (PQstatus(pg) != CONNECTION_OK) {
    err = PQerrorMessage(pg);
  } else {
    PGresult* r = PQexec(pg, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(pg);
  return err;
}

PostgresTestDb::PostgresTestDb() {
  const std::string server = ServerUrl();
  if (server.empty()) {
    error_ = kSkipMessage;
    return;
  }
  std::random_device rd;
  name_ = "lp_test_" + std::to_string(rd()) + std::to_string(rd());
  error_ = AdminExec("CREATE DATABASE " + name_);
  if (error_.empty()) url_ = withDatabase(server, name_);
}

PostgresTestDb::~PostgresTestDb() {
  if (!url_.empty()) (void)AdminExec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

}  // namespace testing_util

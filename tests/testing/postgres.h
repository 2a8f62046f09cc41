// PostgresTestDb: a database of its own on the tests' PostgreSQL server, created for one test
// (a random name) and dropped with everything in it when the object goes away, so that tests can
// run in parallel. The server is the one `make test` starts (ctest's `postgres` fixture hands its
// URL over in the file named by ORMUND_TEST_POSTGRES_URL_FILE) or any other named by
// ORMUND_TEST_POSTGRES_URL. Without either, ServerUrl() is "" and tests skip with kSkipMessage.
#pragma once

#include <string>

namespace testing_util {

class PostgresTestDb {
 public:
  static constexpr const char* kSkipMessage =
      "no PostgreSQL test server: run through ctest (make test starts one), or set "
      "ORMUND_TEST_POSTGRES_URL=postgresql://user@127.0.0.1:PORT/postgres";

  // The server's URL (of its maintenance database), "" when none is configured.
  static std::string ServerUrl();
  // Runs sql on the server's maintenance database; "" on success, else the error.
  static std::string AdminExec(const std::string& sql);

  PostgresTestDb();  // creates the database; error() says why when it could not
  ~PostgresTestDb();
  PostgresTestDb(const PostgresTestDb&) = delete;
  PostgresTestDb& operator=(const PostgresTestDb&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  std::string url_;
  std::string error_;
};

}  // namespace testing_util

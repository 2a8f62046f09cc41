// End-to-end fixtures that drive the real linkpipe binary (LINKPIPE_BINARY):
//   Workspace      a temporary working directory (./migrations and ./hx_public are relative to
//                  it) with the data directory WorkDir()/hx_data; Run() runs one command to its
//                  end with a given standard input and returns its exit status and output. Made
//                  for PostgreSQL, it also owns a fresh database on the test server, which every
//                  command and server of the workspace is given with --db, or in the environment
//                  after PassDbInEnvironment() (DataDB() and AuxDB() then name that database, and
//                  Query()/Exec() go to it).
//   ServerProcess  `serve --http=127.0.0.1:<free port> --dir=<data dir>` started in the workspace;
//                  Start() waits until GET /api/health answers 200; Stop() signals it (SIGTERM by
//                  default) and returns its exit status. The destructor stops a running server
//                  and, when the test failed, prints what the server wrote.
//   Http()         one HTTP request over libcurl; SuperuserToken() logs a superuser in,
//                  AddCatchAllRoute() routes every domain to direct_access;
//                  Query()/Exec() read and change a data file or the PostgreSQL database.
// Threads: a fixture belongs to its test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ormund/db/engine.h"

namespace testing_util {
class PostgresTestDb;
}
namespace ormund::db {
class Database;
}

namespace e2e {

struct CommandResult {
  int exitCode = -1;  // the exit status, or 128 + signal when killed
  std::string out;
  std::string err;
};

class Workspace {
 public:
  // On PostgreSQL without a test server, Skipped() is true and the test should skip.
  explicit Workspace(ormund::db::Engine engine = ormund::db::Engine::Sqlite);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& WorkDir() const { return work_; }
  const std::string& DataDir() const { return data_; }
  // Where Query()/Exec() find the records and the request log: data.db and auxiliary.db, or
  // the URL of the workspace's PostgreSQL database.
  std::string DataDB() const { return dbUrl_.empty() ? data_ + "/data.db" : dbUrl_; }
  std::string AuxDB() const { return dbUrl_.empty() ? data_ + "/auxiliary.db" : dbUrl_; }
  // "--db=<url>" on PostgreSQL, else nothing: the arguments every command of the workspace gets.
  std::vector<std::string> DbArgs() const;
  // From now on the commands and servers of the workspace find the PostgreSQL database in the
  // environment variable LINKPIPE_DATABASE_URL instead of --db (nothing changes on SQLite).
  void PassDbInEnvironment() { dbInEnv_ = true; }
  // The variables every command of the workspace gets on top of the test's environment.
  std::vector<std::string> DbEnv() const;
  bool Skipped() const { return skipped_; }
  bool Postgres() const { return !dbUrl_.empty(); }

  // Runs the binary (default: LINKPIPE_BINARY) in WorkDir with args, followed by
  // --dir=DataDir() (and DbArgs()) when withDir.
  CommandResult Run(std::vector<std::string> args, const std::string& stdinText = "",
                    bool withDir = true, const std::string& binary = LINKPIPE_BINARY) const;

 private:
  std::string root_, work_, data_;
  std::unique_ptr<testing_util::PostgresTestDb> pg_;
  std::string dbUrl_;
  bool dbInEnv_ = false;
  bool skipped_ = false;
};

// The end-to-end suites that run on both engines: INSTANTIATE_TEST_SUITE_P(Engines, Suite,
// kE2eEngines, E2eEngineName) with a Workspace made for GetParam().
inline const auto kE2eEngines = testing::Values(ormund::db::Engine::Sqlite, ormund::db::Engine::Postgres);
inline std::string E2eEngineName(const testing::TestParamInfo<ormund::db::Engine>& i) {
  return i.param == ormund::db::Engine::Sqlite ? "Sqlite" : "Postgres";
}

// Spawns binary in dir with args; stdin from stdinFile ("" for /dev/null), output to files;
// extraEnv ("NAME=value") is added to the test's environment.
pid_t Spawn(const std::string& dir, const std::vector<std::string>& args,
            const std::string& stdinFile, const std::string& outFile, const std::string& errFile,
            const std::string& binary = LINKPIPE_BINARY, const std::vector<std::string>& extraEnv = {});
// waitpid with a deadline; -1 when the process did not end in time.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout);
std::string ReadFile(const std::string& path);

// Rows of a query on an SQLite file or a postgres:// URL (values as text, NULL as "<null>"); a
// failed query adds a test failure and gives no rows. Exec runs statements and returns the
// engine's error text or "".
using Rows = std::vector<std::vector<std::string>>;
Rows Query(const std::string& db, const std::string& sql);
std::string Exec(const std::string& db, const std::string& sql);

// The workspace's data database opened in the test, for the catalogue lookups of
// tests/testing/engines.h (on SQLite only while no command of the workspace runs; the file is
// created when missing). A failure to open adds a test failure and gives null.
std::unique_ptr<ormund::db::Database> OpenDataDB(const Workspace& ws);

// A loopback port nobody listens on right now.
int FreePort();

struct HttpResponse {
  long status = 0;  // 0 when the request failed
  std::string body;
  std::map<std::string, std::string> headers;  // lower-cased names
};
HttpResponse Http(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::vector<std::string>& headers = {});
// A superuser's token from auth-with-password at baseURL; a failed login adds a test failure and
// gives "".
std::string SuperuserToken(const std::string& baseURL, const std::string& email, const std::string& password);
// Writes the catch-all domain route ("*" to direct_access) through the records API as the superuser
// of token.
testing::AssertionResult AddCatchAllRoute(const std::string& baseURL, const std::string& token);

class ServerProcess {
 public:
  explicit ServerProcess(const Workspace& ws, std::vector<std::string> extraArgs = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  testing::AssertionResult Start(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends sig and waits (at most 10 s) for the exit status; -1 if it did not end.
  int Stop(int sig = SIGTERM);

  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  const Workspace& ws_;
  std::vector<std::string> extraArgs_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string outFile_, errFile_;
};

}  // namespace e2e

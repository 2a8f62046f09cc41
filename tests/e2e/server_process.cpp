/*
 * Launches the program's binary as child processes for the end-to-end tests and reaches them over
 * HTTP and through their databases. Workspace owns a temporary root with a work directory, a data
 * directory inside it and, for Postgres, a fresh test database whose URL goes to the binary as
 * --db or through the environment. Workspace::Run and ServerProcess::Start both fork through
 * Spawn, with standard streams sent to numbered files under the root, and reap through WaitExit. A
 * server gets a loopback port from FreePort and counts as started once /api/health answers 200.
 * Query and Exec use PostgreSQL for strings starting with "postgres", SQLite otherwise.
 */
#include "tests/e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ormund/db/database.h"
#include "tests/testing/postgres.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

// Shared by Run and ServerProcess so that each launch's input and output files get a distinct
// number within the root; atomic because tests may launch from several threads.
std::atomic<int> counter{0};

// mkdtemp fills in the X's in place and creates the directory; an empty string means it failed.
std::string tempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "lpe2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

// A normal exit gives its code, and a signal gives 128 plus its number as shells report it
// (SIGTERM, 15, gives 143); anything else gives -1.
int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Returning the full byte count tells curl the data was taken; any other value would abort the
// transfer.
size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// Called once per header line, including the status line and the final blank line, which have no
// colon and are skipped. "Content-Length: 12\r\n" becomes content-length = "12": the name is
// lowercased, leading spaces and the trailing CR/LF are trimmed, and a repeated header keeps its
// last value.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

}  // namespace

// A missing or unreadable file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// execve does no PATH search, so binary must be a usable path. Every string and pointer array is
// built before fork, because the child may only make async-signal-safe calls and must not
// allocate; the copies keep the char pointers valid until exec.
pid_t Spawn(const std::string& dir, const std::vector<std::string>& args,
            const std::string& stdinFile, const std::string& outFile, const std::string& errFile,
            const std::string& binary, const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv;
  std::string bin = binary;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The build's binary must not count as "run from the temporary directory" (which turns on
  // development mode) just because the tree was checked out under /tmp: it gets a TMPDIR of its
  // own inside the workspace. Copies that a test places under the temporary directory on
  // purpose keep the real one.
  std::vector<std::string> env;
  // Every variable but TMPDIR is inherited; TMPDIR is then set again below according to the
  // binary.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  }
  if (binary == LINKPIPE_BINARY) {
    std::string tmp = dir + "/.tmp";
    fs::create_directories(tmp);
    env.push_back("TMPDIR=" + tmp);
  } else if (const char* t = std::getenv("TMPDIR")) {
    env.push_back(std::string("TMPDIR=") + t);
  }
  // The caller's extra entries, such as the database URL, go after the inherited ones.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The parent returns the child's pid, or -1 when fork failed.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  sigset_t none;
  // The blocked-signal mask survives fork and exec, so it is cleared to let the program receive
  // SIGTERM and the like.
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // 126 means the child could not be set up and 127 that exec failed, following the shell's
  // convention.
  if (chdir(dir.c_str()) != 0) _exit(126);
  int in = open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
  int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// Polls without blocking every 5 ms. On time-out or a wait error (other than EINTR) it returns -1
// and leaves the child unreaped, so callers kill and reap it themselves.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return statusOf(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

bool isUrl(const std::string& db) { return db.rfind("postgres", 0) == 0; }

// Runs sql on a PostgreSQL database; the result when it succeeded, else null and err set.
PGresult* pgRun(const std::string& url, const std::string& sql, std::string& err) {
  PGconn* pg = PQconnectdb(url.c_str());
  PGresult* res = nullptr;
  if (PQstatus(pg) != CONNECTION_OK) {
    err = PQerrorMessage(pg);
  } else {
    PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
    res = PQexec(pg, sql.c_str());
    const auto st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      err = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)
                                                             : PQerrorMessage(pg);
      PQclear(res);
      res = nullptr;
    }
  }
  PQfinish(pg);
  return res;
}

}  // namespace

// Every value comes back as text, NULL as "<null>". A failure is recorded as a test failure and
// gives an empty result instead of aborting; SQLite files are opened read-only.
Rows Query(const std::string& dbPath, const std::string& sql) {
  Rows rows;
  if (isUrl(dbPath)) {
    std::string err;
    PGresult* res = pgRun(dbPath, sql, err);
    if (!res) {
      ADD_FAILURE() << "query " << sql << ": " << err;
      return rows;
    }
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(res); ++c) {
        row.emplace_back(PQgetisnull(res, r, c) ? "<null>" : PQgetvalue(res, r, c));
      }
      rows.push_back(std::move(row));
    }
    PQclear(res);
    return rows;
  }
  sqlite3* db = nullptr;
  // The handle is closed even when the open failed, since SQLite may have allocated it anyway.
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << dbPath << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  // The server may be checkpointing the file it is serving right now: wait as its readers do.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "query " << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  // Stepping ends at SQLITE_DONE or at the first error; the rows read before that are returned.
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.emplace_back(sqlite3_column_type(st, i) == SQLITE_NULL ? "<null>"
                                                                 : reinterpret_cast<const char*>(t));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Returns the error text, empty on success. Both paths accept several statements in one string;
// sqlite3_open opens read-write and creates the file if it is missing.
std::string Exec(const std::string& dbPath, const std::string& sql) {
  std::string err;
  if (isUrl(dbPath)) {
    if (PGresult* res = pgRun(dbPath, sql, err)) PQclear(res);
    return err;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) {
    err = sqlite3_errmsg(db);
  } else {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      err = msg ? msg : "failed";
      sqlite3_free(msg);
    }
  }
  sqlite3_close(db);
  return err;
}

// The engine picks whether the database string is a URL or a file path; a single open connection
// is enough for test checks. Failure records a test failure and returns null.
std::unique_ptr<ormund::db::Database> OpenDataDB(const Workspace& ws) {
  ormund::db::Options o;
  (ws.Postgres() ? o.url : o.path) = ws.DataDB();
  o.maxOpen = 1;
  auto db = ormund::db::Database::Open(o);
  if (!db.ok()) {
    ADD_FAILURE() << "opening " << ws.DataDB() << ": " << db.error().Text();
    return nullptr;
  }
  return std::move(*db);
}

static int bindAnyPort();

// A loopback port nothing listens on now. Ports handed out by this process are not handed out
// again soon (servers started at the same time would otherwise be given the same one).
int FreePort() {
  static std::mutex mu;
  static std::deque<int> recent;
  std::lock_guard<std::mutex> l(mu);
  for (int attempt = 0; attempt < 20; attempt++) {
    int port = bindAnyPort();
    if (port == 0 || std::find(recent.begin(), recent.end(), port) != recent.end()) continue;
    recent.push_back(port);
    if (recent.size() > 64) recent.pop_front();
    return port;
  }
  return bindAnyPort();
}

// Binding to port 0 lets the kernel choose a free port, read back with getsockname. The socket is
// closed before returning, so the port is free again and another process may take it before the
// server binds; Start covers that case.
static int bindAnyPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Headers and body are optional; the status is only filled in when the transfer completed, so a
// refused connection or a time-out leaves it as constructed.
HttpResponse Http(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers) {
  HttpResponse r;
  CURL* c = curl_easy_init();
  if (!c) return r;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Setting a body alone would make curl send a POST; the custom request keeps the given verb.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without NOBODY curl would wait for a body that a HEAD reply never sends.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // An explicit size sends binary bodies whole, including NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // Ignores any proxy set in the environment, so loopback requests go straight to the server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (list) curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// Fails the current test, but does not abort it, when login is refused; the token is empty then.
std::string SuperuserToken(const std::string& baseURL, const std::string& email, const std::string& password) {
  HttpResponse r = Http("POST", baseURL + "/api/collections/_superusers/auth-with-password",
                        nlohmann::json{{"identity", email}, {"password", password}}.dump(),
                        {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200) << r.body;
  return nlohmann::json::parse(r.body, nullptr, false).value("token", "");
}

// The route matches every domain with the direct_access fetcher; anything but 200 is a failure
// carrying the status and body.
testing::AssertionResult AddCatchAllRoute(const std::string& baseURL, const std::string& token) {
  HttpResponse r = Http("POST", baseURL + "/api/collections/fetcher_router/records",
                        R"({"domain":"*","fetcher":"direct_access"})",
                        {"Content-Type: application/json", "Authorization: " + token});
  if (r.status == 200) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "creating the catch-all route: " << r.status << " " << r.body;
}

// The root holds work, and work holds hx_data; only work is created here. For Postgres, the case
// is marked skipped when no test server is configured, and a database that could not be created is
// a test failure that leaves the URL empty.
Workspace::Workspace(ormund::db::Engine engine) {
  root_ = tempRoot();
  work_ = root_ + "/work";
  data_ = work_ + "/hx_data";
  fs::create_directories(work_);
  if (engine == ormund::db::Engine::Postgres) {
    if (testing_util::PostgresTestDb::ServerUrl().empty()) {
      skipped_ = true;
      return;
    }
    pg_ = std::make_unique<testing_util::PostgresTestDb>();
    if (!pg_->error().empty()) {
      ADD_FAILURE() << "creating the test database: " << pg_->error();
      return;
    }
    dbUrl_ = pg_->url();
  }
}

// The URL reaches the binary either as --db here or through DbEnv, never both; with no URL, as for
// SQLite, neither gives anything.
std::vector<std::string> Workspace::DbArgs() const {
  if (dbUrl_.empty() || dbInEnv_) return {};
  return {"--db=" + dbUrl_};
}

std::vector<std::string> Workspace::DbEnv() const {
  if (dbUrl_.empty() || !dbInEnv_) return {};
  return {"LINKPIPE_DATABASE_URL=" + dbUrl_};
}

// Removes the root with every input and output file; errors are ignored so destruction never
// throws.
Workspace::~Workspace() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Standard input is written to a file first, since Spawn only redirects from files. withDir adds
// the data directory and the database arguments. A run longer than 60 seconds is killed and
// reaped, and its exitCode stays -1.
CommandResult Workspace::Run(std::vector<std::string> args, const std::string& stdinText,
                             bool withDir, const std::string& binary) const {
  int n = ++counter;
  std::string in = root_ + "/in" + std::to_string(n);
  std::string out = root_ + "/out" + std::to_string(n);
  std::string err = root_ + "/err" + std::to_string(n);
  std::ofstream(in) << stdinText;
  if (withDir) {
    args.push_back("--dir=" + data_);
    for (auto& a : DbArgs()) args.push_back(a);
  }
  CommandResult r;
  pid_t pid = Spawn(work_, args, in, out, err, binary, DbEnv());
  r.exitCode = WaitExit(pid, std::chrono::seconds(60));
  if (r.exitCode == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Only names the output files; nothing runs until Start.
ServerProcess::ServerProcess(const Workspace& ws, std::vector<std::string> extraArgs)
    : ws_(ws), extraArgs_(std::move(extraArgs)) {
  int n = ++counter;
  outFile_ = ws_.Root() + "/serve-out" + std::to_string(n);
  errFile_ = ws_.Root() + "/serve-err" + std::to_string(n);
}

// Stops the server gracefully first; when the current test has failed, the server's output goes to
// stderr so the failure can be read with it.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGTERM);
  if (testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- server stdout ----\n%s\n---- server stderr ----\n%s\n",
                 Stdout().c_str(), Stderr().c_str());
  }
}

testing::AssertionResult ServerProcess::Start(std::chrono::milliseconds timeout) {
  // Takes a new port on each call, so a respawn after a port clash does not reuse the taken one.
  auto spawn = [&] {
    port_ = FreePort();
    std::vector<std::string> args = {"serve", "--http=127.0.0.1:" + std::to_string(port_),
                                     "--dir=" + ws_.DataDir()};
    for (auto& a : ws_.DbArgs()) args.push_back(a);
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    pid_ = Spawn(ws_.WorkDir(), args, "", outFile_, errFile_, LINKPIPE_BINARY, ws_.DbEnv());
  };
  spawn();
  int portRetries = 3;  // the port may be taken between FreePort and the server's bind
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An early exit is caught before polling, so a crash reports its stderr instead of waiting out
    // the time-out.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // The stderr file is truncated at each spawn, so the message seen is from the latest
      // attempt; three respawns are allowed after the first launch.
      if (portRetries-- > 0 && Stderr().find("address already in use") != std::string::npos) {
        spawn();
        continue;
      }
      return testing::AssertionFailure() << "serve exited with " << statusOf(status)
                                         << "; stderr: " << Stderr();
    }
    // Each health check is a full request with its own ten-second limit; between attempts the loop
    // sleeps 10 ms.
    if (Http("GET", BaseURL() + "/api/health").status == 200) return testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing::AssertionFailure() << "no healthy answer within the time-out";
}

// Returns the exit status, or -1 when there was no process or it had to be killed after ten
// seconds; pid_ is reset so the destructor does not signal again.
int ServerProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int code = WaitExit(pid_, std::chrono::seconds(10));
  if (code == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return code;
}

// Each call reads the file again, so it shows the output written so far.
std::string ServerProcess::Stdout() const { return ReadFile(outFile_); }
std::string ServerProcess::Stderr() const { return ReadFile(errFile_); }

}  // namespace e2e

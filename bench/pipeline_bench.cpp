// Link pipeline over HTTP against the real `linkpipe serve`: every client walks links through
// create (POST /api/collections/links/records) -> advance (route) -> advance (fetch), one link after
// the other, against an origin server on loopback that this program runs itself. Two cases:
//   fast: the origin answers a 10 KiB page at once; 32 clients; links/s and advance latency
//   slow: the origin answers the same page after 2 s; 64 clients; links/s (target >= 30, and >= 300
//         with 1,000 clients: the slow fetches must run in parallel)
// Set-up: a temporary data directory, `linkpipe migrate up`, and the catch-all route (domain "*",
// fetcher "direct_access") written straight into data.db, since that collection is for superusers
// only. Afterwards the data file is checked: one fetched file per completed link, each 10 KiB.
//   bench_pipeline <linkpipe binary> [--port=18395] [--seconds=15] [--fast-clients=32]
//                  [--slow-clients=64] [--delay-ms=2000] [--links=api|sql] [--keep]
// --links=sql inserts the link rows with SQLite instead of the records API (for trees where that
// route is missing); --keep leaves the temporary directory in place.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so wall-clock adjustments do not change results.
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// std::exit does not destroy automatic objects, so destructors of locals such as Origin do not
// run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_pipeline: %s\n", what.c_str());
  std::exit(1);
}

// The first three fields of /proc/loadavg, the 1, 5 and 15 minute averages; empty strings when the
// file cannot be read.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The number of threads of a process (0 when it is gone).
int threadsOf(pid_t pid) {
  // std::atoi skips the whitespace after "Threads:"; a missing status file ends the loop at once
  // and gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// User + system CPU of a process so far, in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may contain spaces and parentheses, so fields are split only after the last
  // ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t i = close + 2;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  // After the command: state is field 3 of stat(5), utime 14, stime 15.
  if (f.size() < 13) return 0;
  // f[0] is stat field 3, so field N is f[N - 3]: utime is f[11] and stime f[12]; for example 250
  // ticks at 100 ticks per second give 2500 ms.
  double ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// UTC time with milliseconds in the form YYYY-MM-DD HH:MM:SS.mmmZ, used for the created and
// updated columns.
std::string stamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// 15 characters drawn from a 36-symbol alphabet; no check for an existing id is made, so a repeat
// would fail at insert.
std::string randomId(std::mt19937_64& rng) {
  static const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(15, 'a');
  for (auto& c : id) c = kAlphabet[rng() % 36];
  return id;
}

// ---- SQLite helpers (set-up, the --links=sql mode and the checks afterwards)

sqlite3* openDb(const std::string& path) {
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so the file must already exist.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    die("open " + path + ": " + (db ? sqlite3_errmsg(db) : "?"));
  }
  // Lets this connection wait up to 10 s on locks held by the server or other clients before
  // failing with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  return db;
}

// Rows of a query, every column as text.
std::vector<std::vector<std::string>> query(sqlite3* db, const std::string& sql) {
  // A NULL column becomes the empty string, the same as empty text; a statement that fails to
  // prepare ends the program.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sql + ": " + sqlite3_errmsg(db));
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); c++) {
      auto* t = sqlite3_column_text(st, c);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

// The catch-all route: every domain goes to the direct-access fetcher.
void insertCatchAllRoute(const std::string& dbPath) {
  sqlite3* db = openDb(dbPath);
  std::vector<std::string> columns;
  // Column 1 of each table_info row is the column name; the check gives a clear message when the
  // schema lacks a column the insert names.
  for (auto& row : query(db, "PRAGMA table_info(fetcher_router)")) columns.push_back(row[1]);
  for (const char* want : {"id", "domain", "fetcher", "created", "updated"}) {
    if (std::find(columns.begin(), columns.end(), want) == columns.end()) {
      die(std::string("fetcher_router has no column ") + want);
    }
  }
  std::mt19937_64 rng(std::random_device{}());
  std::string now = stamp();
  sqlite3_stmt* st = nullptr;
  const char* sql = "INSERT INTO fetcher_router (id, domain, fetcher, created, updated) VALUES (?, '*', 'direct_access', ?, ?)";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  std::string id = randomId(rng);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, now.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, now.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) die(std::string("insert route: ") + sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A link row as the records API would create it from {"initial_url": url}.
std::string insertLink(sqlite3* db, std::mt19937_64& rng, const std::string& url) {
  // status, current_phase and error_message are set to empty strings; the statement is prepared on
  // every call, and "" is returned on failure so the caller reads sqlite3_errmsg.
  const char* sql =
      "INSERT INTO links (id, initial_url, status, current_phase, error_message, created, updated) "
      "VALUES (?, ?, '', '', '', ?, ?)";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return "";
  std::string id = randomId(rng), now = stamp();
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, url.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, now.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 4, now.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? id : "";
}

// ---- The origin: a small HTTP/1.1 server on loopback, one thread per connection. GET /page
// answers the page at once, GET /slow/page after the configured delay, anything else 404.

class Origin {
 public:
  // Builds a page of exactly pageBytes bytes: the head, as many whole lines as fit with the tail,
  // spaces as padding, then the tail; pageBytes must be at least the head plus the tail.
  Origin(size_t pageBytes, int delayMs) : delayMs_(delayMs) {
    std::string head = "<!doctype html><html><head><title>bench page</title></head><body>\n";
    std::string tail = "</body></html>\n";
    std::string line = "<p>The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs.</p>\n";
    page_ = head;
    while (page_.size() + line.size() + tail.size() <= pageBytes) page_ += line;
    page_.append(pageBytes - page_.size() - tail.size(), ' ');
    page_ += tail;

    // SOCK_CLOEXEC keeps the listener from being inherited by the server spawned later through
    // execv.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero, so the kernel picks a free loopback port, read back with getsockname.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1024) != 0) {
      die(std::string("origin listen: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accept thread starts last, after port_ is set.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Order matters: stopping and joining the acceptor means no thread is added afterwards; shutting
  // down open sockets makes blocked reads return so serve threads exit; the threads are joined
  // outside the lock because each serve takes mu_ as it ends.
  ~Origin() {
    stop_ = true;
    acceptor_.join();
    close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  size_t pageSize() const { return page_.size(); }
  long served() const { return served_.load(); }
  long connections() const { return connections_.load(); }

 private:
  // The 100 ms poll bounds how long stop_ goes unnoticed; each connection gets its own thread,
  // kept in threads_ until destruction.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      // TCP_NODELAY sends each small reply without waiting for Nagle coalescing.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_++;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Serves requests on one kept-alive connection in a loop; bytes after a header stay in buf as
  // the start of the next request.
  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      {
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);  // GET requests carry no body
        size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        // The path is taken between the first two spaces of the request line, so a query string
        // makes it match neither page.
        std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string reply;
        if (path == "/page" || path == "/slow/page") {
          if (path == "/slow/page") {
            // Sleep in short steps so that shutting down is not held up.
            auto until = Clock::now() + std::chrono::milliseconds(delayMs_);
            while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(page_.size()) + "\r\n\r\n" + page_;
        } else {
          reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        size_t off = 0;
        while (off < reply.size()) {
          ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (n <= 0) goto done;
          off += static_cast<size_t>(n);
        }
        // Counts every fully sent reply, including 404s.
        served_++;
      }
    }
  // The fd leaves open_ under the lock before close, so the destructor never shuts down a
  // descriptor number that was closed and reused.
  done:
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    close(fd);
  }

  std::string page_;
  int delayMs_;
  int listener_ = -1;
  int port_ = 0;
  // Read by the accept thread and every serve thread.
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  std::atomic<long> connections_{0};
  std::thread acceptor_;
  // Guards open_ and threads_.
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

// ---- The server under test

pid_t spawn(const std::vector<std::string>& args, const std::string& logPath, const std::string& cwd) {
  // The child changes to cwd and appends stdout and stderr to logPath; args[0] must be a path
  // since execv does no PATH search. Exit 126 marks a set-up failure and 127 a failed exec.
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (!freopen(logPath.c_str(), "a", stdout) || !freopen(logPath.c_str(), "a", stderr)) _exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// ---- Clients

size_t collect(char* data, size_t size, size_t n, void* out) {
  // Returning size * n tells libcurl that every byte was taken.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One easy handle per client thread, reused for every request so libcurl can keep its connection
// open.
struct Client {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");

  ~Client() {
    curl_slist_free_all(json);
    curl_easy_cleanup(easy);
  }

  // POSTs and returns the status (0 when the request failed) with the reply in `body`.
  long post(const std::string& url, const std::string& payload, bool isJson) {
    body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // CURLOPT_NOSIGNAL is set because many threads use libcurl at once; on failure body holds
    // libcurl's error text instead of a reply.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    // The advance posts have an empty body and send no JSON content type.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, isJson ? json : nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
      body = curl_easy_strerror(rc);
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

// The value of a string member of a flat JSON reply ("" when absent).
std::string member(const std::string& json, const std::string& name) {
  // Works only for compact JSON where the quoted value follows the colon directly; the first
  // occurrence wins, and an escaped quote ends the value early. For
  // {"id":"abc","status":"completed"}, member(json, "id") gives abc.
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = json.find('"', at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}

// The three time vectors and doneAt gain one entry per successful link, so their sizes agree.
struct Outcome {
  std::vector<double> createMs, routeMs, fetchMs;
  std::vector<double> doneAt;  // ms from the start of the case at which each link completed
  long failures = 0;
  // Keys are failure messages cut to 160 characters, counted by kind.
  std::map<std::string, long> errors;  // first words of each kind of failure
};

struct Case {
  const char* name;
  std::string url;
  int clients;
};

class Runner {
 public:
  Runner(std::string base, std::string dbPath, bool sqlLinks) : base_(std::move(base)), dbPath_(std::move(dbPath)), sqlLinks_(sqlLinks) {}

  // One link through create -> advance -> advance. On success returns "" and the three times.
  std::string walk(Client& c, sqlite3* db, std::mt19937_64& rng, const std::string& url, double ms[3]) {
    auto t = Clock::now();
    std::string id;
    if (sqlLinks_) {
      id = insertLink(db, rng, url);
      if (id.empty()) return std::string("insert link: ") + sqlite3_errmsg(db);
    } else {
      long s = c.post(base_ + "/api/collections/links/records", "{\"initial_url\":\"" + url + "\"}", true);
      if (s != 200) return "create " + std::to_string(s) + ": " + c.body.substr(0, 300);
      id = member(c.body, "id");
      if (id.empty()) return "create: no id in " + c.body.substr(0, 300);
    }
    ms[0] = msSince(t);
    const std::string advance = base_ + "/api/custom/links/" + id + "/phase/advance";
    const char* expect[2] = {"processing", "completed"};
    for (int step = 0; step < 2; step++) {
      t = Clock::now();
      long s = c.post(advance, "", false);
      ms[1 + step] = msSince(t);
      if (s != 200) return "advance " + std::to_string(step + 1) + " " + std::to_string(s) + ": " + c.body.substr(0, 300);
      std::string status = member(c.body, "status");
      if (status != expect[step]) {
        return "advance " + std::to_string(step + 1) + ": status \"" + status + "\": " + c.body.substr(0, 300);
      }
    }
    return "";
  }

  // A walk begun before the deadline still finishes, so a slow case can run past seconds by about
  // one delay.
  Outcome run(const Case& k, double seconds) {
    Outcome all;
    std::mutex mu;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> pool;
    for (int i = 0; i < k.clients; i++) {
      // Each thread gathers its results in its own Outcome and takes the shared lock once, when
      // merging at the end.
      pool.emplace_back([&, i] {
        Client c;
        // Seeds differ per thread by adding the thread index.
        std::mt19937_64 rng(std::random_device{}() + static_cast<unsigned>(i));
        // In SQL mode each thread opens its own connection and closes it when done.
        sqlite3* db = sqlLinks_ ? openDb(dbPath_) : nullptr;
        Outcome mine;
        while (Clock::now() < deadline) {
          double ms[3] = {0, 0, 0};
          std::string err = walk(c, db, rng, k.url, ms);
          if (err.empty()) {
            mine.createMs.push_back(ms[0]);
            mine.routeMs.push_back(ms[1]);
            mine.fetchMs.push_back(ms[2]);
            mine.doneAt.push_back(msSince(start));
          } else {
            mine.failures++;
            mine.errors[err.substr(0, 160)]++;
            // Pauses 50 ms after a failure before trying the next link.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
        if (db) sqlite3_close(db);
        std::lock_guard<std::mutex> lock(mu);
        auto add = [](std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); };
        add(all.createMs, mine.createMs);
        add(all.routeMs, mine.routeMs);
        add(all.fetchMs, mine.fetchMs);
        add(all.doneAt, mine.doneAt);
        all.failures += mine.failures;
        for (auto& [e, n] : mine.errors) all.errors[e] += n;
      });
    }
    for (auto& t : pool) t.join();
    return all;
  }

 private:
  std::string base_;
  std::string dbPath_;
  bool sqlLinks_;
};

// Nearest rank on a sorted copy, index round(p / 100 * (n - 1)): with 101 values, p = 99 picks
// index 99 and p = 100 the maximum; empty input gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// True only for a 200 reply within 500 ms.
bool healthy(const std::string& base) {
  CURL* e = curl_easy_init();
  std::string sink;
  curl_easy_setopt(e, CURLOPT_URL, (base + "/api/health").c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 500L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  long status = 0;
  if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  return status == 200;
}

// Accepts --name=value, or a bare --name, which gives "1"; scanning starts at index 2, past the
// binary argument, and the first match wins.
std::string flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  std::string prefix = "--" + name + "=";
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--" + name) return "1";
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <linkpipe binary> [--port=18395] [--seconds=15] [--fast-clients=32] "
                 "[--slow-clients=64] [--delay-ms=2000] [--links=api|sql] [--keep]\n",
                 argv[0]);
    return 2;
  }
  // Made absolute because the child changes directory before execv.
  const std::string bin = fs::absolute(argv[1]).string();
  const int port = std::atoi(flag(argc, argv, "port", "18395").c_str());
  const double seconds = std::atof(flag(argc, argv, "seconds", "15").c_str());
  const int fastClients = std::atoi(flag(argc, argv, "fast-clients", "32").c_str());
  const int slowClients = std::atoi(flag(argc, argv, "slow-clients", "64").c_str());
  const int delayMs = std::atoi(flag(argc, argv, "delay-ms", "2000").c_str());
  // Not const: the warm-up may switch to inserting rows with SQLite.
  bool sqlLinks = flag(argc, argv, "links", "api") == "sql";
  const bool keep = flag(argc, argv, "keep", "") == "1";
  if (!fs::exists(bin)) die("no binary at " + bin);

  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  char tmpl[] = "/tmp/lppipeline-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp failed");
  const std::string work = tmpl;
  const std::string data = work + "/data";
  const std::string dbPath = data + "/data.db";
  const std::string log = work + "/serve.log";

  // Migrations, then the catch-all route.
  pid_t mig = spawn({bin, "migrate", "up", "--dir=" + data}, work + "/migrate.log", work);
  int st = 0;
  waitpid(mig, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("migrate up failed; see " + work + "/migrate.log");
  insertCatchAllRoute(dbPath);

  Origin origin(10 * 1024, delayMs);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  pid_t server = spawn({bin, "serve", "--http=127.0.0.1:" + std::to_string(port), "--dir=" + data}, log, work);
  bool up = false;
  // Up to 200 attempts, each a health check of at most 500 ms plus a 50 ms pause; the loop dies
  // early if the server has already exited.
  for (int i = 0; i < 200 && !up; i++) {
    if (waitpid(server, &st, WNOHANG) == server) die("serve exited at start; see " + log);
    up = healthy(base);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) die("serve did not answer /api/health; see " + log);

  const std::string page = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page";
  const std::string slow = "http://127.0.0.1:" + std::to_string(origin.port()) + "/slow/page";
  Runner runner(base, dbPath, sqlLinks);

  // Warm-up, one client: the first route run registers the fetcher's phases; also shows at once
  // whether the set-up works. A failing records API create falls back to inserting rows.
  long warmLinks = 0;
  {
    Client c;
    std::mt19937_64 rng(1);
    // Each iteration opens and closes its own connection; after a switch to SQL mode, the
    // iteration that fell back is not counted, so warmLinks can be below 20.
    for (int i = 0; i < 20; i++) {
      double ms[3];
      sqlite3* db = sqlLinks ? openDb(dbPath) : nullptr;
      std::string err = runner.walk(c, db, rng, page, ms);
      if (db) sqlite3_close(db);
      if (!err.empty() && !sqlLinks && err.rfind("create", 0) == 0) {
        std::printf("note: the records API did not create a link (%s); link rows are inserted with SQLite instead\n",
                    err.c_str());
        sqlLinks = true;
        // Rebuilt because a Runner keeps the SQL flag it was constructed with.
        runner = Runner(base, dbPath, true);
        continue;
      }
      if (!err.empty()) die("warm-up link failed: " + err + " (server log: " + log + ")");
      warmLinks++;
    }
  }

  std::printf("pipeline benchmark: %d cores, origin page %zu bytes, slow origin delay %d ms, %.0f s per case, links via %s\n",
              static_cast<int>(std::thread::hardware_concurrency()), origin.pageSize(), delayMs, seconds,
              sqlLinks ? "SQLite insert" : "POST /api/collections/links/records");

  struct Row {
    const Case* k;
    Outcome o;
    double rate, cpu, wall;
    std::string loadBefore, loadAfter;
    int threadsBefore = 0, threadsMax = 0, threadsAfter = 0;
  };
  const Case fast{"fast", page, fastClients};
  const Case slowCase{"slow", slow, slowClients};
  std::vector<Row> rows;
  long totalLinks = warmLinks, failures = 0;
  for (const Case* k : {&fast, &slowCase}) {
    // Aggregate order: case, outcome, rate, cpu, wall, load before, load after.
    Row r{k, {}, 0, 0, 0, loadAverage(), ""};
    r.threadsBefore = threadsOf(server);
    std::atomic<bool> running{true};
    std::atomic<int> threadsMax{r.threadsBefore};
    // Samples the server's thread count every 100 ms; only this thread writes threadsMax during
    // the run.
    std::thread sampler([&] {
      while (running) {
        threadsMax = std::max(threadsMax.load(), threadsOf(server));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    double cpu0 = cpuMs(server);
    r.o = runner.run(*k, seconds);
    r.cpu = cpuMs(server) - cpu0;
    running = false;
    sampler.join();
    r.threadsMax = threadsMax;
    // Waits so server threads serving the finished clients can end before the count after.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // clients gone
    r.threadsAfter = threadsOf(server);
    r.loadAfter = loadAverage();
    // wall is the latest completion time, not the configured duration; for example 600 links with
    // the last at 15000 ms give 40 links/s.
    r.wall = r.o.doneAt.empty() ? 0 : *std::max_element(r.o.doneAt.begin(), r.o.doneAt.end());
    r.rate = r.wall > 0 ? static_cast<double>(r.o.doneAt.size()) * 1000.0 / r.wall : 0;
    // totalLinks starts at warmLinks, so warm-up links are part of the check against the stored
    // state.
    totalLinks += static_cast<long>(r.o.doneAt.size());
    failures += r.o.failures;
    rows.push_back(std::move(r));
  }

  // The server is stopped before the data files are read for the checks.
  kill(server, SIGTERM);
  waitpid(server, &st, 0);

  for (auto& r : rows) {
    const Outcome& o = r.o;
    // Both advances pooled into one distribution.
    std::vector<double> adv = o.routeMs;
    adv.insert(adv.end(), o.fetchMs.begin(), o.fetchMs.end());
    std::printf("\n[%s] %d clients, origin %s: %zu links completed in %.1f s = %.1f links/s; %ld failed\n", r.k->name,
                r.k->clients, r.k->name == std::string("slow") ? "answers after the delay" : "answers at once",
                o.doneAt.size(), r.wall / 1000.0, r.rate, o.failures);
    std::printf("  advance latency ms (both advances): p50 %.1f  p99 %.1f  max %.1f\n", pct(adv, 50), pct(adv, 99),
                pct(adv, 100));
    std::printf("  route advance ms: p50 %.1f  p99 %.1f | fetch advance ms: p50 %.1f  p99 %.1f | create ms: p50 %.1f  p99 %.1f\n",
                pct(o.routeMs, 50), pct(o.routeMs, 99), pct(o.fetchMs, 50), pct(o.fetchMs, 99), pct(o.createMs, 50),
                pct(o.createMs, 99));
    std::printf("  server CPU %.0f ms = %.2f ms per link; load average before %s, after %s\n", r.cpu,
                o.doneAt.empty() ? 0.0 : r.cpu / static_cast<double>(o.doneAt.size()), r.loadBefore.c_str(),
                r.loadAfter.c_str());
    std::printf("  server threads: %d before, %d at most during, %d after\n", r.threadsBefore, r.threadsMax,
                r.threadsAfter);
    for (auto& [e, n] : o.errors) std::printf("  failure x%ld: %s\n", n, e.c_str());
  }
  // Index 1 is the slow case, from the loop order.
  const Row& slowRow = rows[1];
  // 64 clients must reach 30 links/s, 1,000 clients 300 links/s: the 2 s fetches overlap.
  const double target = slowClients >= 1000 ? 300 : 30;
  std::printf("\nslow case target >= %.0f links/s with %d clients: %.1f links/s -> %s\n", target, slowClients,
              slowRow.rate, slowRow.rate >= target ? "met" : "MISSED");

  // What the server left: one fetched file of the page's size per completed link.
  {
    sqlite3* db = openDb(dbPath);
    long completed = std::atol(query(db, "SELECT COUNT(*) FROM links WHERE status = 'completed'")[0][0].c_str());
    long files = std::atol(query(db, "SELECT COUNT(*) FROM fetched_files")[0][0].c_str());
    sqlite3_close(db);
    long onDisk = 0, rightSize = 0;
    // Counts regular files under storage, and those exactly the page size.
    for (auto& e : fs::recursive_directory_iterator(data + "/storage")) {
      if (!e.is_regular_file()) continue;
      onDisk++;
      if (e.file_size() == origin.pageSize()) rightSize++;
    }
    std::printf("check: %ld links completed by the clients; stored: %ld links \"completed\", %ld fetched_files rows, "
                "%ld files on disk (%ld of %zu bytes); origin served %ld pages over %ld connections\n",
                totalLinks, completed, files, onDisk, rightSize, origin.pageSize(), origin.served(),
                origin.connections());
    // All three stored counts must equal the number of links the clients completed.
    if (completed != totalLinks || files != totalLinks || rightSize != totalLinks) {
      std::printf("check: MISMATCH between the clients' count and the stored state\n");
      failures++;
    }
    // The request log: levels and statuses of what the server logged.
    sqlite3* aux = openDb(data + "/auxiliary.db");
    // Counts log entries by level and by the status in their JSON data.
    for (auto& row : query(aux, "SELECT level, json_extract(data, '$.status'), COUNT(*) FROM _logs GROUP BY 1, 2 ORDER BY 1, 2")) {
      std::printf("request log: level %s status %s: %s entries\n", row[0].c_str(), row[1].c_str(), row[2].c_str());
    }
    for (auto& row : query(aux, "SELECT message, COUNT(*) FROM _logs WHERE level > 0 GROUP BY 1 ORDER BY 2 DESC LIMIT 5")) {
      std::printf("request log, above info: %s x%s\n", row[0].c_str(), row[1].c_str());
    }
    sqlite3_close(aux);
  }

  curl_global_cleanup();
  if (keep) {
    std::printf("kept %s\n", work.c_str());
  } else {
    fs::remove_all(work);
  }
  // Exit status 1 when any client failed or the stored state did not match.
  return failures == 0 ? 0 : 1;
}

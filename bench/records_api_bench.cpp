// Helper of bench/records_api.sh: seeds a links table and runs the raw SQLite baselines that the
// records API is measured against, with the host's connection parameters and the very statements
// the API prepares.
//   bench_records_api seed <data.db> <count>              links rows, a quarter "completed"
//   bench_records_api ids <data.db> <n>                   n random ids, one per line
//   bench_records_api raw-list <data.db> <seconds> <threads> [filter]
//        count + page of 30 sorted by -created (or filtered by status = "completed"), reading
//        every column of every row; prints operations per second
//   bench_records_api raw-insert <data.db> <seconds>      single-row autocommit inserts into a
//        copy of the links table in a fresh file beside data.db; prints inserts per second
//   bench_records_api serve <data dir> <address>          the host's router (apis::NewRouter) on an
//        already migrated data directory; ends on SIGTERM or SIGINT; the environment variable
//        MAX_IDLE sets data.db's idle reader connections (default 15)
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ormund/apis/router.h"
#include "ormund/core/app.h"
#include "ormund/http/router.h"
#include "ormund/http/server.h"

namespace {

// These parameters go on every connection this tool opens. WAL lets reader threads run while a
// writer is active. A negative cache_size is a size in KiB, so the cache is about 16 MB per
// connection.
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = 200000000;"
    "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -16000;";
// What the host's reader connections add.
constexpr const char* kReaderPragmas = "PRAGMA query_only = 1; PRAGMA mmap_size = 268435456;";

// The statements of the records API (list route, links collection).
constexpr const char* kColumns =
    "\"links\".\"id\", \"links\".\"initial_url\", \"links\".\"status\", \"links\".\"current_phase\", "
    "\"links\".\"completed_phases\", \"links\".\"phase_results\", \"links\".\"error_message\", "
    "\"links\".\"created\", \"links\".\"updated\"";

// Prints SQLite's last error for db, or "?" when there is no handle, then exits with status 1.
// Every failure in this tool ends here.
void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

// Opens read-write and creates the file if it does not exist. NOMUTEX is used because each
// connection here belongs to a single thread; rawList opens one per thread. With reader set, the
// connection also becomes query-only and memory-mapped.
sqlite3* open(const std::string& path, bool reader = false) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even when it fails, which lets die report SQLite's
    // message.
    die(db, "open");
  }
  if (sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "pragmas");
  if (reader && sqlite3_exec(db, kReaderPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "pragmas");
  return db;
}

// SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be reused many times, as every
// statement here is stepped and reset in a loop. If preparing fails, the SQL text itself is
// printed as the label.
sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    die(db, sql.c_str());
  }
  return st;
}

// Builds 15 characters from the 36-symbol lowercase-and-digit alphabet. The same rng seed always
// yields the same sequence of ids.
std::string randomId(std::mt19937_64& rng) {
  static const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(15, 'a');
  for (auto& c : id) c = kAlphabet[rng() % 36];
  return id;
}

// Formats milliseconds since the epoch as a UTC timestamp with a millisecond part. For example,
// 1764000000500 gives second 1764000000 and ends in ".500Z". gmtime_r fills a local tm, so
// concurrent calls do not share a buffer.
std::string stamp(int64_t ms) {
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// current_phase and error_message are fixed empty strings. The other seven placeholders are filled
// by bindRow.
const char* kInsert =
    "INSERT INTO links (id, initial_url, status, current_phase, completed_phases, phase_results, "
    "error_message, created, updated) VALUES (?, ?, ?, '', ?, ?, '', ?, ?)";

// Status cycles with i, so rows with i%4==0 are "completed". That is the quarter of seeded rows
// that the filtered raw-list counts. The id, url and stamp strings die when this function returns,
// so they are bound TRANSIENT to make SQLite copy them. Literals are bound STATIC. created and
// updated share one stamp.
void bindRow(sqlite3_stmt* st, std::mt19937_64& rng, int64_t i, int64_t ms) {
  static const char* kStatus[] = {"completed", "failed", "pending", "processing"};
  std::string id = randomId(rng), url = "https://example.com/page/" + std::to_string(i), t = stamp(ms);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, url.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, kStatus[i % 4], -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 4, "[\"route_fetcher\"]", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 5, "{\"route_fetcher\":{\"fetcher\":\"direct_access\"}}", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 6, t.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 7, t.c_str(), -1, SQLITE_TRANSIENT);
}

// All inserts run in one transaction, so the seed pays for a single commit instead of one per row.
// Seed 42 makes the ids the same on every run. created advances one second per row, so sorting by
// -created returns the newest inserts first.
int seed(const std::string& path, int64_t count) {
  sqlite3* db = open(path);
  std::mt19937_64 rng(42);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = prepare(db, kInsert);
  const int64_t base = 1764000000000;
  for (int64_t i = 0; i < count; i++) {
    bindRow(st, rng, i, base + i * 1000);
    if (sqlite3_step(st) != SQLITE_DONE) die(db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "commit");
  sqlite3_close(db);
  return 0;
}

// ORDER BY RANDOM() shuffles the whole table before LIMIT applies. The result is n distinct ids,
// or every id if the table holds fewer than n.
int ids(const std::string& path, int n) {
  sqlite3* db = open(path);
  sqlite3_stmt* st = prepare(db, "SELECT id FROM links ORDER BY RANDOM() LIMIT ?");
  sqlite3_bind_int(st, 1, n);
  while (sqlite3_step(st) == SQLITE_ROW) std::printf("%s\n", sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}

// Each worker has its own reader connection and prepared statements. One operation is a count plus
// a 30-row page, the pair the list route runs.
int rawList(const std::string& path, double seconds, int threads, bool filtered) {
  const std::string where = filtered ? " WHERE (\"links\".\"status\" = ?)" : "";
  // The filtered query has no ORDER BY; the unfiltered one sorts by created descending. These
  // mirror the two API requests being compared.
  const std::string order = filtered ? "" : " ORDER BY \"links\".\"created\" DESC";
  const std::string countSql = "SELECT COUNT(*) FROM \"links\"" + where;
  const std::string pageSql = std::string("SELECT ") + kColumns + " FROM \"links\"" + where + order + " LIMIT ? OFFSET ?";
  std::atomic<int64_t> ops{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  // Column sizes are summed into local and then into the volatile sink. This keeps every read
  // observable, so the fetched values are not discarded unused.
  volatile size_t sink = 0;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      sqlite3* db = open(path, true);
      sqlite3_stmt* count = prepare(db, countSql);
      sqlite3_stmt* page = prepare(db, pageSql);
      size_t local = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Parameter numbering: in the filtered case the status takes slot 1 of the page statement,
        // so LIMIT and OFFSET become 2 and 3. Unfiltered, they are 1 and 2. The count statement
        // only ever has the status.
        int p = 1;
        if (filtered) {
          sqlite3_bind_text(count, p, "completed", -1, SQLITE_STATIC);
          sqlite3_bind_text(page, p++, "completed", -1, SQLITE_STATIC);
        }
        if (sqlite3_step(count) != SQLITE_ROW) die(db, "count");
        local += static_cast<size_t>(sqlite3_column_int64(count, 0));
        sqlite3_reset(count);
        sqlite3_bind_int64(page, p++, 30);
        sqlite3_bind_int64(page, p, 0);
        while (sqlite3_step(page) == SQLITE_ROW) {
          // Touches all nine columns listed in kColumns. It adds each column's byte length plus
          // one for every non-NULL text value.
          for (int c = 0; c < 9; c++) local += static_cast<size_t>(sqlite3_column_bytes(page, c)) +
                                               (sqlite3_column_text(page, c) != nullptr);
        }
        sqlite3_reset(page);
        // Relaxed ordering is enough because the total is read only after every thread has joined.
        ops.fetch_add(1, std::memory_order_relaxed);
      }
      sink = sink + local;
      sqlite3_finalize(count);
      sqlite3_finalize(page);
      sqlite3_close(db);
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  // The rate uses measured elapsed time, which includes the join, rather than the requested
  // seconds.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(ops.load()) / elapsed);
  return 0;
}

// The copy gets the exact CREATE statement of links, taken from sqlite_master of the source file.
// The raw inserts therefore hit the same columns, types and constraints.
int rawInsert(const std::string& path, double seconds) {
  // A fresh file with the links table as the data file declares it.
  std::string schema;
  {
    sqlite3* src = open(path);
    sqlite3_stmt* st = prepare(src, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'links'");
    if (sqlite3_step(st) != SQLITE_ROW) die(src, "links schema");
    schema = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(src);
  }
  const std::string copy = path + ".raw-insert.db";
  // Leftovers from an earlier run are removed first, including the WAL and shared-memory files.
  // Otherwise creating the table would fail on the existing file.
  std::remove(copy.c_str());
  std::remove((copy + "-wal").c_str());
  std::remove((copy + "-shm").c_str());
  sqlite3* db = open(copy);
  if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "schema");
  sqlite3_stmt* st = prepare(db, kInsert);
  std::mt19937_64 rng(7);
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // Each insert runs in its own autocommit transaction, and stamps advance 1 ms per row.
    bindRow(st, rng, n, 1765000000000 + n);
    if (sqlite3_step(st) != SQLITE_DONE) die(db, "insert");
    sqlite3_reset(st);
    n++;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The copy and its side files are deleted, so only data.db remains afterwards.
  std::remove(copy.c_str());
  std::remove((copy + "-wal").c_str());
  std::remove((copy + "-shm").c_str());
  std::printf("%.1f\n", static_cast<double>(n) / elapsed);
  return 0;
}

// SIGTERM and SIGINT are blocked before any server thread exists. Threads created later inherit
// the mask, so the signals stay pending until sigwait below takes them on this thread.
int serve(const std::string& dir, const std::string& address) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ormund::core::AppConfig cfg;
  cfg.dataDir = dir;
  // MAX_IDLE: idle reader connections kept for data.db (an experiment knob; default as the host).
  if (const char* idle = std::getenv("MAX_IDLE")) cfg.dataMaxIdle = std::atoi(idle);
  ormund::core::App app(cfg);
  if (ormund::Error e = app.Bootstrap()) {
    std::fprintf(stderr, "bootstrap: %s\n", e.Text().c_str());
    return 1;
  }
  // The router is made with empty options. Build must succeed before any request is served.
  auto router = ormund::apis::NewRouter(app, {});
  if (!router.ok()) {
    std::fprintf(stderr, "router: %s\n", router.error().Text().c_str());
    return 1;
  }
  // r refers to the router owned by `router`, which outlives the server that calls it.
  ormund::http::Router& r = **router;
  if (ormund::Error e = r.Build()) {
    std::fprintf(stderr, "router: %s\n", e.Text().c_str());
    return 1;
  }
  ormund::http::ServerOptions opts;
  opts.address = address;
  ormund::http::Server server([&r](ormund::http::RequestEvent& ev) { r.Serve(ev); }, opts);
  if (ormund::Error e = server.Listen()) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  server.Start();
  int sig = 0;
  // Blocks until one of the two signals arrives, then shuts the server down. The app is destroyed
  // on return.
  sigwait(&set, &sig);
  server.Shutdown();
  return 0;
}

}  // namespace

// Each subcommand needs an exact argument count; anything else prints usage and exits with 2.
// stoll, stoi and stod throw on non-numeric text, which ends the process.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "seed") return seed(a[1], std::stoll(a[2]));
  if (a.size() == 3 && a[0] == "ids") return ids(a[1], std::stoi(a[2]));
  if ((a.size() == 4 || a.size() == 5) && a[0] == "raw-list") {
    // Any fifth argument other than "filter" runs the unfiltered list.
    return rawList(a[1], std::stod(a[2]), std::stoi(a[3]), a.size() == 5 && a[4] == "filter");
  }
  if (a.size() == 3 && a[0] == "raw-insert") return rawInsert(a[1], std::stod(a[2]));
  if (a.size() == 3 && a[0] == "serve") return serve(a[1], a[2]);
  std::fprintf(stderr, "usage: see the header of records_api_bench.cpp\n");
  return 2;
}

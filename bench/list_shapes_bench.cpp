// CPU time per statement of the list route's page and count over a links table, in the shapes the
// records API used and uses, and one it may use next:
//   whole rows   the page sorted with every column of every matching row (before)
//   deferred     row ids sorted and paged over the sort keys, then the page's rows read (now)
//   count        the plain count of matching rows
//   one pass     every matching row's id and sort key handed to the caller in reverse insertion
//                order, which keeps the best 30 itself (and would count the rows on the way)
// Usage: bench_list_shapes <data.db> [SQL condition]   (e.g. a file seeded by
// `bench_records_api seed`, or a copy of a server's data.db); reader parameters of the host.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr const char* kColumns =
    "\"links\".\"completed_phases\", \"links\".\"created\", \"links\".\"current_phase\", "
    "\"links\".\"error_message\", \"links\".\"id\", \"links\".\"initial_url\", "
    "\"links\".\"phase_results\", \"links\".\"status\", \"links\".\"updated\"";

// Keeps the 30 best (created descending, row id ascending) of the rows of st.
size_t onePass(sqlite3_stmt* st) {
  using Key = std::pair<std::string, sqlite3_int64>;
  auto better = [](const Key& a, const Key& b) {
    int c = a.first.compare(b.first);
    return c != 0 ? c > 0 : a.second < b.second;
  };
  std::vector<Key> top;  // a heap whose front is the worst kept
  while (sqlite3_step(st) == SQLITE_ROW) {
    sqlite3_int64 id = sqlite3_column_int64(st, 0);
    std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                         static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    if (top.size() == 30) {
      int c = key.compare(top.front().first);
      if (c < 0 || (c == 0 && id > top.front().second)) continue;
      std::pop_heap(top.begin(), top.end(), better);
      top.pop_back();
    }
    top.emplace_back(std::string(key), id);
    std::push_heap(top.begin(), top.end(), better);
  }
  return top.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_list_shapes <data.db> [SQL condition]\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 268435456; PRAGMA cache_size = -1024;",
               nullptr, nullptr, nullptr);
  const std::string where = argc > 2 ? std::string(" WHERE (") + argv[2] + ")" : "";
  const std::string order = " ORDER BY \"links\".\"created\" DESC";
  const std::string byRow = order + ", \"links\"._rowid_ ASC";
  const std::pair<const char*, std::string> shapes[] = {
      {"whole rows", std::string("SELECT ") + kColumns + " FROM \"links\"" + where + order + " LIMIT 30"},
      {"deferred", std::string("SELECT ") + kColumns + " FROM (SELECT \"links\"._rowid_ AS __k FROM \"links\"" +
                       where + byRow + " LIMIT 30 OFFSET 0) __p CROSS JOIN \"links\" ON \"links\"._rowid_ = __p.__k" +
                       byRow},
      {"count", "SELECT COUNT(*) FROM \"links\"" + where},
      {"one pass", "SELECT \"links\"._rowid_, \"links\".\"created\" FROM \"links\"" + where +
                       " ORDER BY \"links\"._rowid_ DESC"},
  };
  std::printf("| statement | CPU µs per run | rows |\n|---|---:|---:|\n");
  for (const auto& [name, sql] : shapes) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", name, sqlite3_errmsg(db));
      return 1;
    }
    const bool pass = std::string_view(name) == "one pass";
    const int warm = 20, runs = 200;
    double start = 0;
    size_t rows = 0;
    for (int i = 0; i < warm + runs; i++) {
      if (i == warm) start = cpuSeconds();
      rows = 0;
      if (pass) {
        rows = onePass(st);
      } else {
        while (sqlite3_step(st) == SQLITE_ROW) rows++;
      }
      sqlite3_reset(st);
    }
    std::printf("| %s | %.0f | %zu |\n", name, (cpuSeconds() - start) / runs * 1e6, rows);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return 0;
}

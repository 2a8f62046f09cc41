// Record store against raw SQLite, in one run: inserting a links-shaped record and loading one by
// id. Both sides use a data file with the same connection parameters; the raw side runs one
// prepared statement per operation in autocommit mode.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/records/store.h"
#include "ormund/util/random.h"

namespace {

namespace fs = std::filesystem;
using namespace ormund;

// The full links definition with all nine columns and empty rules. The store side creates its
// table from this.
const char* kLinks = R"({"id":"hxc_449060851","name":"links","type":"base","system":false,"indexes":[],
  "listRule":"","viewRule":"","createRule":"","updateRule":"","deleteRule":"","fields":[
  {"id":"text3208210256","name":"id","type":"text","system":true,"required":true,"primaryKey":true,
   "min":15,"max":15,"pattern":"^[a-z0-9]+$","autogeneratePattern":"[a-z0-9]{15}"},
  {"id":"url1622756214","name":"initial_url","type":"url","exceptDomains":null,"onlyDomains":null},
  {"id":"select2063623452","name":"status","type":"select","maxSelect":1,
   "values":["pending","processing","completed","failed"]},
  {"id":"text363045327","name":"current_phase","type":"text","min":0,"max":0,"pattern":""},
  {"id":"json2838327819","name":"completed_phases","type":"json","maxSize":0},
  {"id":"json2412202360","name":"phase_results","type":"json","maxSize":0},
  {"id":"text737763667","name":"error_message","type":"text","min":0,"max":0,"pattern":""},
  {"id":"autodate2990389176","name":"created","type":"autodate","onCreate":true,"onUpdate":false},
  {"id":"autodate3332085495","name":"updated","type":"autodate","onCreate":true,"onUpdate":true}]})";

// The raw side's table has the same nine columns. The text columns are NOT NULL with empty
// defaults, and the JSON columns default to NULL.
const char* kRawTable =
    "CREATE TABLE links (completed_phases JSON DEFAULT NULL, created TEXT DEFAULT '' NOT NULL, "
    "current_phase TEXT DEFAULT '' NOT NULL, error_message TEXT DEFAULT '' NOT NULL, "
    "id TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
    "initial_url TEXT DEFAULT '' NOT NULL, phase_results JSON DEFAULT NULL, "
    "status TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)";

const char* kUrl = "https://example.com/articles/2025/11/some-page?ref=feed";
const char* kPhases = R"(["route_fetcher"])";
const char* kResults = R"({"fetcher":"direct_access","host":"example.com"})";

// The directory is named per process with the pid, so concurrent runs do not share files. It is
// wiped before use, so a crashed earlier run leaves no rows behind.
std::string tempDir(const char* name) {
  std::string d = (fs::temp_directory_path() / ("bench_records_" + std::string(name) + "_" +
                                                std::to_string(::getpid())))
                      .string();
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// dir is declared first, so it is set before the constructor opens data.db inside it. The
// destructor resets the store before the database because the store was built on *db and *files.
// Only then does it delete the directory.
struct StoreSide {
  std::string dir = tempDir("store");
  std::unique_ptr<db::Database> db;
  std::unique_ptr<filesystem::LocalFileSystem> files;
  std::unique_ptr<records::Store> store;
  std::vector<std::string> ids;

  StoreSide() {
    db::Options o;
    o.path = dir + "/data.db";
    db = db::Database::Open(o).value();
    files = std::make_unique<filesystem::LocalFileSystem>(dir + "/storage");
    store = std::make_unique<records::Store>(*db, *files);
    // The store is initialized before the collection is saved. Any failure aborts the benchmark.
    if (Error e = store->Init()) std::abort();
    auto c = records::Collection::FromJSON(kLinks);
    if (!c.ok() || store->SaveCollection(*c)) std::abort();
  }
  ~StoreSide() {
    store.reset();
    db.reset();
    fs::remove_all(dir);
  }
  // JSON fields are set as text, as the record API takes them. The id is recorded only after a
  // successful save, so the load benchmark draws only ids that exist.
  Error insert() {
    auto r = store->NewRecord("links");
    if (!r.ok()) return r.error();
    r->SetText("initial_url", kUrl);
    r->SetText("status", "processing");
    r->SetText("current_phase", "fetch:direct_access:fetch");
    r->SetText("completed_phases", kPhases);
    r->SetText("phase_results", kResults);
    if (Error e = store->SaveRecord(*r)) return e;
    ids.push_back(r->Id());
    return Error();
  }
};

struct RawSide {
  std::string dir = tempDir("raw");
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  std::vector<std::string> ids;

  RawSide() {
    sqlite3_open_v2((dir + "/data.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db,
                 "PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA journal_size_limit=200000000;"
                 "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;"
                 "PRAGMA cache_size=-16000;",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, kRawTable, nullptr, nullptr, nullptr);
    // Both statements are prepared once and reused, with a reset after each step.
    sqlite3_prepare_v2(db,
                       "INSERT INTO links (id, initial_url, status, current_phase, completed_phases, "
                       "phase_results, error_message, created, updated) VALUES (?,?,?,?,?,?,?,?,?)",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM links WHERE id = ? LIMIT 1", -1, &sel, nullptr);
  }
  ~RawSide() {
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    fs::remove_all(dir);
  }
  bool insert() {
    // Random ids as the record store makes them: rows land all over the primary key index.
    std::string id = RandomId();
    // One fixed timestamp for every row. The columns are TEXT, so the value does not change the
    // work done.
    const char* now = "2025-11-24 13:41:31.123Z";
    sqlite3_bind_text(ins, 1, id.data(), 15, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, kUrl, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, "processing", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, "fetch:direct_access:fetch", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, kPhases, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 6, kResults, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 7, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 8, now, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 9, now, -1, SQLITE_STATIC);
    bool ok = sqlite3_step(ins) == SQLITE_DONE;
    // Reset lets the same statement run again. All nine parameters are bound anew on each call.
    sqlite3_reset(ins);
    ids.push_back(std::move(id));
    return ok;
  }
  // Reads every column of the row into strings, as a loaded record holds them.
  bool load(const std::string& id, std::vector<std::string>& out) {
    // SQLITE_STATIC works here because id outlives both the step and the reset inside this call.
    sqlite3_bind_text(sel, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    bool found = sqlite3_step(sel) == SQLITE_ROW;
    if (found) {
      int n = sqlite3_column_count(sel);
      out.resize(static_cast<size_t>(n));
      for (int i = 0; i < n; i++) {
        // NULL columns become empty strings. column_bytes is read after column_text, so the length
        // matches the text form just fetched.
        const unsigned char* t = sqlite3_column_text(sel, i);
        out[static_cast<size_t>(i)].assign(t ? reinterpret_cast<const char*>(t) : "",
                                           static_cast<size_t>(sqlite3_column_bytes(sel, i)));
      }
    }
    sqlite3_reset(sel);
    return found;
  }
};

// Each iteration commits one record through the store, stopping at the first error. Items
// processed equals iterations, so the report shows inserts per second.
void BM_Insert_RecordStore(benchmark::State& state) {
  StoreSide s;
  for (auto _ : state) {
    if (Error e = s.insert()) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Each benchmark runs for at least two seconds.
BENCHMARK(BM_Insert_RecordStore)->MinTime(2.0);

void BM_Insert_RawSQLite(benchmark::State& state) {
  RawSide s;
  for (auto _ : state) {
    if (!s.insert()) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Insert_RawSQLite)->MinTime(2.0);

constexpr int kRows = 10000;

// 10000 rows are inserted before timing starts. The loop cycles through their ids in insertion
// order, wrapping with i % size.
void BM_LoadById_RecordStore(benchmark::State& state) {
  StoreSide s;
  for (int i = 0; i < kRows; i++) {
    // Any setup error aborts, because the lookups need every row present.
    if (s.insert()) std::abort();
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = s.store->FindRecordById("links", s.ids[i++ % s.ids.size()]);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    // Reading one field keeps the loaded record in use.
    benchmark::DoNotOptimize(r->GetString("initial_url"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadById_RecordStore)->MinTime(2.0);

void BM_LoadById_RawSQLite(benchmark::State& state) {
  RawSide s;
  // Both sides are loaded with the same row count, so their primary-key indexes are the same size.
  for (int i = 0; i < kRows; i++) s.insert();
  std::vector<std::string> row;
  size_t i = 0;
  for (auto _ : state) {
    if (!s.load(s.ids[i++ % s.ids.size()], row)) {
      state.SkipWithError("not found");
      break;
    }
    // Keeps the row copies from being optimized away.
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadById_RawSQLite)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

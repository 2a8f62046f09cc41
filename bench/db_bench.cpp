// The database layer on its own, per engine: a point read by key through the reader pool, and a
// one-row write transaction through the writer. SQLite always; PostgreSQL when
// ORMUND_BENCH_POSTGRES_URL names a database to use (its table `bench_kv` is dropped and made anew).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ormund/db/database.h"

namespace {

namespace fs = std::filesystem;
using namespace ormund;

// Row count of the fill; both benchmarks cycle their keys as i % kRows, so every lookup or update
// names a row that exists (iteration 10000 wraps back to key0).
constexpr int kRows = 10000;

// Returns nullptr when PostgreSQL is asked for but ORMUND_BENCH_POSTGRES_URL is unset or empty, or
// when opening or filling fails; callers turn nullptr into a skipped benchmark.
std::unique_ptr<db::Database> openDb(bool postgres) {
  db::Options o;
  if (postgres) {
    const char* url = std::getenv("ORMUND_BENCH_POSTGRES_URL");
    if (!url || !*url) return nullptr;
    o.url = url;
  } else {
    // The directory is named after the process id, for example bench_db_1234, and anything left
    // there by an earlier run is removed first, so SQLite always starts from an empty file.
    const std::string dir = (fs::temp_directory_path() / ("bench_db_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    o.path = dir + "/data.db";
  }
  auto r = db::Database::Open(o);
  if (!r.ok()) {
    std::fprintf(stderr, "open: %s\n", r.error().Text().c_str());
    return nullptr;
  }
  auto d = std::move(*r);
  // The drop, the create and all 10000 inserts run in one write transaction; the first failing
  // statement's error is returned and ends the fill.
  Error err = d->Write([](db::Tx& tx) -> Error {
    if (Error e = tx.conn().ExecScript(
            "DROP TABLE IF EXISTS bench_kv; CREATE TABLE bench_kv (k TEXT PRIMARY KEY, v TEXT, n BIGINT)")) {
      return e;
    }
    for (int i = 0; i < kRows; i++) {
      if (Error e = tx.Exec("INSERT INTO bench_kv (k, v, n) VALUES (?, ?, ?)",
                            {"key" + std::to_string(i), "value of row " + std::to_string(i), i})) {
        return e;
      }
    }
    return Error();
  });
  if (err) {
    std::fprintf(stderr, "fill: %s\n", err.Text().c_str());
    return nullptr;
  }
  return d;
}

// The statement is prepared inside each Read call, so the prepare cost is part of every measured
// iteration.
void PointRead(benchmark::State& state, bool postgres) {
  auto d = openDb(postgres);
  if (!d) return state.SkipWithError("no database (set ORMUND_BENCH_POSTGRES_URL for PostgreSQL)");
  int i = 0;
  for (auto _ : state) {
    const std::string k = "key" + std::to_string(i++ % kRows);
    Error err = d->Read([&](db::Conn& c) -> Error {
      auto st = c.Prepare("SELECT v, n FROM bench_kv WHERE k = ?");
      if (!st.ok()) return st.error();
      st->BindText(1, k);
      // Step is called once: k is the primary key, so at most one row matches.
      auto r = st->Step();
      if (!r.ok()) return r.error();
      benchmark::DoNotOptimize(st->ColumnText(0));
      benchmark::DoNotOptimize(st->ColumnInt(1));
      return Error();
    });
    // An error skips the rest of the benchmark; no further iterations run.
    if (err) return state.SkipWithError(err.Text().c_str());
  }
}

// Each iteration is its own write transaction holding one UPDATE that increments n of an existing
// row.
void WriteOne(benchmark::State& state, bool postgres) {
  auto d = openDb(postgres);
  if (!d) return state.SkipWithError("no database (set ORMUND_BENCH_POSTGRES_URL for PostgreSQL)");
  int i = 0;
  for (auto _ : state) {
    const std::string k = "key" + std::to_string(i++ % kRows);
    Error err = d->Write([&](db::Tx& tx) {
      return tx.Exec("UPDATE bench_kv SET n = n + 1 WHERE k = ?", {k});
    });
    if (err) return state.SkipWithError(err.Text().c_str());
  }
}

// Timed by wall clock rather than by the main thread's CPU; the PostgreSQL variants are always
// registered and skip themselves when no URL is set.
BENCHMARK_CAPTURE(PointRead, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(PointRead, postgres, true)->UseRealTime();
BENCHMARK_CAPTURE(WriteOne, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(WriteOne, postgres, true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Filter texts from the fuzzer: compiling must never crash, and every condition that compiles must
// prepare in SQLite with exactly as many placeholders as bound values (a text can never add SQL).
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormund/db/database.h"
#include "ormund/filter/filter.h"
#include "ormund/query/dialect/dialect.h"

namespace {

using ormund::Errorf;
using ormund::Result;
using ormund::filter::Resolved;
using ormund::filter::Scope;

// One in-memory SQLite database for the whole fuzzing process, opened on first use; its tables t
// and o carry every column resolve can name, so compiled SQL prepares against real columns.
sqlite3* db() {
  static sqlite3* d = [] {
    sqlite3* h = nullptr;
    sqlite3_open(":memory:", &h);
    sqlite3_exec(h, "CREATE TABLE t (a TEXT, b NUMERIC, c JSON, tags JSON); CREATE TABLE o (id TEXT, x TEXT)",
                 nullptr, nullptr, nullptr);
    return h;
  }();
  return d;
}

// a, b: columns; c.<path>: inside a json column; tags: a list; @collection.o.x: a join; @request.*:
// constants; anything else fails.
Result<Resolved> resolve(std::string_view id, Scope& scope) {
  Resolved r;
  if (id == "a" || id == "b") {
    r.kind = Resolved::Kind::Scalar;
    r.sql.sql = "t.\"" + std::string(id) + "\"";
    r.plainColumn = true;
    return r;
  }
  if (id.rfind("c.", 0) == 0) {
    r.kind = Resolved::Kind::Scalar;
    // The JSON path travels as a bound value, not as SQL text, so it counts as one of the
    // placeholders check compares; the CASE yields NULL instead of an error for a column that is
    // not valid JSON.
    r.sql.sql = "json_extract(CASE WHEN json_valid(t.c) THEN t.c END, ?)";
    r.sql.args.emplace_back("$." + std::string(id.substr(2)));
    return r;
  }
  if (id == "tags" || id == "tags:each") {
    std::string j = scope.Alias("j");
    r.kind = Resolved::Kind::Multi;
    // An empty, non-array or invalid tags value is replaced by '[null]', so json_each still yields
    // one row with a null value.
    r.sql.sql = "SELECT " + j + ".value AS v FROM json_each(CASE WHEN json_valid(t.tags) AND json_type(t.tags) = 'array' AND json_array_length(t.tags) > 0 THEN t.tags ELSE '[null]' END) " + j;
    if (id == "tags:each") r.quantifier = Resolved::Quantifier::All;
    return r;
  }
  if (id == "@collection.o.x") {
    r.kind = Resolved::Kind::Scalar;
    r.sql.sql = "__c_o.x";
    r.joins.push_back("LEFT JOIN o __c_o ON 1");
    return r;
  }
  // Everything after the prefix becomes a constant text value, e.g. @request.x gives "x".
  if (id.rfind("@request.", 0) == 0) return Resolved::Const(ormund::db::Value(std::string(id.substr(9))));
  return Errorf("unknown field %q", id);
}

void check(const ormund::filter::SqlPart& part, const char* prefix, const char* suffix) {
  std::string sql = std::string(prefix) + part.sql + suffix;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "compiled SQL does not prepare (%s): %s\n", sqlite3_errmsg(db()), sql.c_str());
    std::abort();
  }
  // One placeholder too many or too few, e.g. a ? written into the SQL from the filter text, makes
  // the counts differ and aborts.
  if (sqlite3_bind_parameter_count(st) != static_cast<int>(part.args.size())) {
    std::fprintf(stderr, "placeholders %d != values %zu: %s\n", sqlite3_bind_parameter_count(st),
                 part.args.size(), sql.c_str());
    std::abort();
  }
  sqlite3_finalize(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Supplies one parameter, named p, for texts that refer to it.
  ormund::filter::Params params{{"p", ormund::db::Value("v")}};
  auto cond = ormund::filter::CompileFilter(ormund::query::SqliteDialect(), text, resolve, params, ormund::filter::kClientFilterLimits);
  // An empty condition or order is skipped, since the bare prefix would not prepare; the same text
  // is also tried as a sort expression below.
  if (cond.ok() && !cond->sql.empty()) check(*cond, "SELECT 1 FROM t WHERE ", "");
  auto order = ormund::filter::CompileOrder(ormund::query::SqliteDialect(), text, resolve);
  if (order.ok() && !order->sql.empty()) check(*order, "SELECT 1 FROM t ORDER BY ", "");
  return 0;
}

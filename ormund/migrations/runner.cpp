/*
 * Runs migration lists against the application's databases and maintains the `_migrations`
 * history. Up and Down take the schema lock and then call up or down. Each makes sure the history
 * table exists, then works inside a write transaction on the data database nested in one on the
 * auxiliary database, re-reading the history there before changing anything. LastApplied orders
 * the history to choose what Down reverts, and removeMissing prunes rows whose names the list no
 * longer has.
 */
#include "ormund/migrations/runner.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"

namespace ormund::migrations {

namespace {

// This is wall-clock time, so two calls in one run can return equal values; up guards against
// that.
int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The sort key of the "newest first" rule.
std::string appliedKey(std::string text) {
  // Pads on the right with '0', then cuts to 16 characters. For example, "1234567890" becomes
  // "1234567890000000", a 16-digit value is kept as is, and a longer one loses its tail.
  if (text.size() < 16) text.append(16 - text.size(), '0');
  text.resize(16);
  return text;
}

// The files named in the history table.
Result<std::set<std::string>> appliedFiles(db::Conn& conn) {
  // Reads every row; callers test membership with the returned set.
  auto st = conn.Prepare("SELECT \"file\" FROM \"_migrations\"");
  if (!st.ok()) return st.error();
  std::set<std::string> done;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    done.emplace(st->ColumnText(0));
  }
  return done;
}

}  // namespace

Runner::Runner(core::App& app, MigrationsList list) : app_(app), list_(std::move(list)) {}

Error Runner::InitHistoryTable() {
  // Looked up first, so that a start on an existing data file takes no write lock for it.
  bool exists = false;
  Error err = app_.DataDB().Read([&](db::Conn& conn) -> Error {
    auto st = conn.Prepare(query::DialectOf(conn).TableExists("_migrations"));
    if (!st.ok()) return st.error();
    auto row = st->Step();
    if (!row.ok()) return row.error();
    exists = *row;
    return Error();
  });
  if (err) return err;
  if (exists) return Error();
  // Another writer may create the table between the read and this write; IF NOT EXISTS makes that
  // case succeed.
  return app_.DataDB().Write([](db::Tx& tx) {
    return tx.conn().ExecScript("CREATE TABLE IF NOT EXISTS \"_migrations\" ("
                                "\"file\" VARCHAR(255) PRIMARY KEY NOT NULL, "
                                "\"applied\" " +
                                std::string(query::DialectOf(tx.conn()).Type(query::ColumnType::Integer)) +
                                " NOT NULL)");
  });
}

namespace {

// fn's result, computed while holding the schema lock of the app's data files (see
// db::Database::WithSchemaLock): nodes sharing a database run their migrations one at a time.
Result<std::vector<std::string>> underSchemaLock(
    core::App& app, const std::function<Result<std::vector<std::string>>()>& fn) {
  std::vector<std::string> names;
  // An error from fn and an error from taking the lock both come back as the error. Names are
  // returned only when both succeed.
  Error err = app.DataDB().WithSchemaLock([&]() -> Error {
    auto r = fn();
    if (!r.ok()) return r.error();
    names = std::move(*r);
    return Error();
  });
  if (err) return err;
  return names;
}

}  // namespace

Result<std::vector<std::string>> Runner::Up() {
  return underSchemaLock(app_, [this] { return up(); });
}

Result<std::vector<std::string>> Runner::up() {
  if (auto err = InitHistoryTable()) return err;

  auto items = list_.Items();
  // Nothing pending (the usual start): no write transaction at all.
  {
    std::set<std::string> done;
    // A read-only pass. When every listed name has a row and no reapply condition holds, up
    // returns an empty list without opening a write transaction.
    Error err = app_.DataDB().Read([&](db::Conn& conn) -> Error {
      auto files = appliedFiles(conn);
      if (!files.ok()) return files.error();
      done = std::move(*files);
      return Error();
    });
    if (err) return err;
    bool pending = std::any_of(items.begin(), items.end(), [&](const Migration& m) {
      // Each reapplyCondition is evaluated here and again inside the write transaction below, once
      // per pass.
      return !done.count(m.file) || (m.reapplyCondition && m.reapplyCondition(app_));
    });
    if (!pending) return std::vector<std::string>();
  }

  std::vector<std::string> applied;
  // The auxiliary write is opened first and the data write inside it, so an error from any step
  // returns through both.
  Error err = app_.AuxDB().Write([&](db::Tx&) {
    return app_.DataDB().Write([&](db::Tx& tx) -> Error {
      // The history is read again inside the transaction, because another process may have
      // recorded migrations after the read-only pass.
      auto files = appliedFiles(tx.conn());
      if (!files.ok()) return files.error();
      const std::set<std::string>& done = *files;

      int64_t last = 0;
      for (const auto& m : items) {
        bool isApplied = done.count(m.file) > 0;
        // A migration is skipped unless it is missing from the history or its condition asks for
        // it to run again.
        if (isApplied && !(m.reapplyCondition && m.reapplyCondition(app_))) continue;

        if (m.up) {
          if (auto stepErr = m.up(app_)) {
            return Errorf("Failed to apply migration %s: %w", m.file, stepErr);
          }
        }

        // If nowMicros returns 5000 for two migrations in a row, they are stamped 5000 and 5001,
        // so LastApplied sees distinct times in apply order.
        int64_t at = std::max(nowMicros(), last + 1);  // strictly increasing within a run
        last = at;
        // A re-applied migration already has a row, and file is the primary key, so its time is
        // updated instead of a second row being inserted.
        Error rowErr = isApplied
                           ? tx.Exec("UPDATE \"_migrations\" SET \"applied\" = ? WHERE \"file\" = ?",
                                     {at, m.file})
                           : tx.Exec("INSERT INTO \"_migrations\" (\"file\", \"applied\") VALUES (?, ?)",
                                     {m.file, at});
        if (rowErr) return Errorf("Failed to save applied migration info for %s: %w", m.file, rowErr);
        // applied is returned only when the whole transaction succeeds; on an error the partial
        // list is dropped.
        applied.push_back(m.file);
      }
      return Error();
    });
  });
  if (err) return err;
  return applied;
}

Result<std::vector<std::string>> Runner::LastApplied(int n) {
  if (auto err = InitHistoryTable()) return err;

  std::set<std::string> known;
  // Rows for names no longer in the list are ignored, so Down never picks a migration for which it
  // has no steps.
  for (auto& name : list_.Names()) known.insert(std::move(name));

  struct Row {
    std::string key, file;
  };
  std::vector<Row> rows;
  Error err = app_.DataDB().Read([&](db::Conn& conn) -> Error {
    auto st = conn.Prepare(
        "SELECT \"file\", CAST(\"applied\" AS TEXT) FROM \"_migrations\" WHERE \"applied\" IS NOT NULL");
    if (!st.ok()) return st.error();
    for (;;) {
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      std::string file(st->ColumnText(0));
      if (!known.count(file)) continue;
      rows.push_back({appliedKey(std::string(st->ColumnText(1))), std::move(file)});
    }
    return Error();
  });
  if (err) return err;

  // Sorted descending by padded time, then by name. Two rows a and b with equal keys come out as
  // b, then a.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.key != b.key ? a.key > b.key : a.file > b.file;
  });
  std::vector<std::string> names;
  for (const auto& r : rows) {
    // An n of zero or less yields an empty list.
    if (static_cast<int>(names.size()) >= n) break;
    names.push_back(r.file);
  }
  return names;
}

Result<std::vector<std::string>> Runner::Down(int n) {
  return underSchemaLock(app_, [this, n] { return down(n); });
}

Result<std::vector<std::string>> Runner::down(int n) {
  // This runs with the schema lock already held and before the write transactions open.
  auto names = LastApplied(n);
  if (!names.ok()) return names.error();

  auto items = list_.Items();
  std::vector<std::string> reverted;
  Error err = app_.AuxDB().Write([&](db::Tx&) {
    return app_.DataDB().Write([&](db::Tx& tx) -> Error {
      for (const auto& name : *names) {
        if (static_cast<int>(reverted.size()) >= n) break;
        auto m = std::find_if(items.begin(), items.end(),
                              [&](const Migration& x) { return x.file == name; });
        if (m == items.end()) continue;  // cannot happen: LastApplied keeps only listed names
        // An empty down step still has its history row removed.
        if (m->down) {
          if (auto stepErr = m->down(app_)) {
            return Errorf("Failed to revert migration %s: %w", name, stepErr);
          }
        }
        // Removing the row is what marks the migration as not applied, so a later Up applies it
        // again.
        if (auto rowErr = tx.Exec("DELETE FROM \"_migrations\" WHERE \"file\" = ?", {name})) {
          return Errorf("Failed to save reverted migration info for %s: %w", name, rowErr);
        }
        reverted.push_back(name);
      }
      return Error();
    });
  });
  if (err) return err;
  return reverted;
}

Error Runner::RemoveMissingAppliedMigrations() {
  return app_.DataDB().WithSchemaLock([this] { return removeMissing(); });
}

Error Runner::removeMissing() {
  if (auto err = InitHistoryTable()) return err;
  // An empty list gets no WHERE clause and so deletes every row.
  auto names = list_.Names();
  std::string sql = "DELETE FROM \"_migrations\"";
  if (!names.empty()) {
    sql += " WHERE \"file\" NOT IN (";
    // One placeholder per name, so three names give NOT IN (?, ?, ?).
    for (size_t i = 0; i < names.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
  }
  // The names are bound in the same order as the placeholders.
  std::vector<db::Value> args(names.begin(), names.end());
  return app_.DataDB().Write([&](db::Tx& tx) { return tx.conn().Exec(sql, args); });
}

Error RunSystemMigrations(core::App& app) {
  // The names applied are discarded; only the error is passed on.
  Runner r(app, SystemMigrations());
  auto applied = r.Up();
  return applied.ok() ? Error() : applied.error();
}

}  // namespace ormund::migrations

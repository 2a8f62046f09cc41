// Runner: applies and reverts a list of migrations on the application's data files and keeps the
// history table `_migrations` of data.db (file VARCHAR(255) primary key, applied INTEGER: Unix
// microseconds). A migration counts as applied exactly when its row exists.
//
// Every run holds one transaction on auxiliary.db and, inside it, one on data.db for all of its
// migrations: when a step or a history write fails, both are rolled back, so no migration of
// that run stays applied (nor its row), and the error names the migration:
//   "Failed to apply migration %s: %w", "Failed to save applied migration info for %s: %w",
//   "Failed to revert migration %s: %w", "Failed to save reverted migration info for %s: %w".
//
// Processes sharing one database (nodes on PostgreSQL) take turns: Up, Down and
// RemoveMissingAppliedMigrations hold the database's schema lock, and each reads the history
// again once it has it, so a migration that another node has just applied is not applied again.
//
// Threads: a run must not overlap another write on the same data files from the same thread;
// other threads' writes wait for the run (the data files have one writer each). The runs of the
// command line happen before the HTTP server exists.
#pragma once

#include <string>
#include <vector>

#include "ormund/migrations/registry.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}

namespace ormund::migrations {

inline constexpr const char* kHistoryTable = "_migrations";

class Runner {
 public:
  // app must be bootstrapped and outlive the runner.
  Runner(core::App& app, MigrationsList list);

  // Applies every migration of the list that has no history row, in list order (host
  // migrations with a true reapply condition run again). Returns the names applied.
  Result<std::vector<std::string>> Up();

  // The names the next Down(n) would revert: applied migrations of the list, newest first, at
  // most n. Newest: `applied` as text, right-padded with zeros to 16 characters (so seconds and
  // microseconds compare alike), descending; among equal times the greater name first.
  Result<std::vector<std::string>> LastApplied(int n);

  // Reverts the last n applied migrations of the list (see LastApplied). Returns their names.
  Result<std::vector<std::string>> Down(int n);

  // Deletes every history row whose name is not in the list.
  Error RemoveMissingAppliedMigrations();

  // Creates the history table when missing.
  Error InitHistoryTable();

 private:
  // The runs, with the schema lock held.
  Result<std::vector<std::string>> up();
  Result<std::vector<std::string>> down(int n);
  Error removeMissing();

  core::App& app_;
  MigrationsList list_;
};

// Applies the host's own migrations (bootstrap runs this on every start).
Error RunSystemMigrations(core::App& app);

}  // namespace ormund::migrations

// The `migrate` command ("Executes app DB migration scripts") with its arguments up, down [n],
// create NAME, collections and history-sync, over the host's and the program's migrations
// together. Its result lines go to standard output in green; its errors are returned to the
// root command. The yes/no prompts of down, create and collections read standard input.
//
// Automigrate: with Config::automigrate on, the collection management (create, update or delete
// of a collection made through the API) calls Automigrate() after each successful change; it
// writes the migration file of the change into the migrations directory and records it as
// applied on this data file.
//
// Threads: the command runs on the command line's thread; Automigrate may run on any request
// thread (it is one transaction of its own).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ormund/util/result.h"

namespace CLI {
class App;
}
namespace ormund::core {
class App;
}
namespace ormund::records {
class Collection;
}

namespace ormund::migrations {

struct Config {
  std::string dir = "./migrations";  // where create, collections and automigrate write
  bool automigrate = false;
};

// Adds the `migrate` command to root. The root command bootstraps app (opening the data files
// and applying the host's own migrations) before the action runs.
Error RegisterCommand(core::App& app, CLI::App& root, Config config);

// The configuration registered for app, or nullptr when RegisterCommand was not called or
// automigrate is off.
const Config* AutomigrateConfig(const core::App& app);

// Writes the automigrate file of a collection change (old null: created; now null: deleted) and
// inserts its history row, in one transaction. Returns the file's path, or "" when nothing
// differs. Errors: "failed to resolve template: %w", "failed to create migration dir: %w",
// "failed to save automigrate file: %w", or the history write's error.
Result<std::string> Automigrate(core::App& app, const Config& config,
                                const records::Collection* old, const records::Collection* now);

// The action of `migrate` with its arguments (exposed for tests).
Error RunMigrate(core::App& app, const Config& config, const std::vector<std::string>& args);

// "<unix seconds>_<snake case name>.cpp" joined to dir (a leading "./" dropped).
std::string NewMigrationPath(std::string_view dir, std::string_view name);

}  // namespace ormund::migrations

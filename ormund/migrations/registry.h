// Migrations and their registries. A Migration is a name and two steps, up and down, each given
// the application while the runner's transaction is open (every record-store call of the step
// joins that transaction). Two lists exist: AppMigrations(), filled by the program's migration
// files when the program is loaded, and SystemMigrations(), the host's own (the `_superusers`,
// `users` and `_otps` collections). Each list is kept sorted by name in ascending byte order
// (stable, redone on every registration); the host's names sort before the program's.
//
// A migration file registers itself with a static Registration and no explicit name; it is then
// known by the base name of its source file, extension included:
//
//   const ormund::migrations::Registration kMigration(
//       [](ormund::core::App& app) -> ormund::Error { ... up ... },
//       [](ormund::core::App& app) -> ormund::Error { ... down ... });
//
// Threads: registration happens during static initialisation (one thread); the lists are guarded
// by a mutex all the same, and Items() returns a copy.
#pragma once

#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/util/error.h"

namespace ormund::core {
class App;
}

namespace ormund::migrations {

using Step = std::function<Error(core::App&)>;

struct Migration {
  std::string file;  // the name recorded in `_migrations`
  Step up;           // may be empty: applying only records the name
  Step down;         // may be empty: reverting only removes the record
  // Host migrations only: when set and true for an applied migration, it runs again.
  std::function<bool(core::App&)> reapplyCondition;
};

class MigrationsList {
 public:
  MigrationsList() = default;
  MigrationsList(const MigrationsList& o);
  MigrationsList& operator=(const MigrationsList& o);

  // Adds a migration under `file`, or, when file is empty, under the base name of the calling
  // source file (loc).
  void Register(Step up, Step down, std::string_view file = {},
                std::source_location loc = std::source_location::current());
  void Add(Migration m);
  // Appends every migration of other (then sorts again).
  void Merge(const MigrationsList& other);

  std::vector<Migration> Items() const;
  std::vector<std::string> Names() const;
  size_t Size() const;

 private:
  // A comment rather than GUARDED_BY: the annotations are checked with clang-14, which cannot read
  // the <source_location> of GCC 12's library that this header needs.
  mutable std::mutex mu_;
  std::vector<Migration> items_;  // guarded by mu_; sorted by file
};

// The program's migrations (filled at program load by the migration files).
MigrationsList& AppMigrations();
// The host's own migrations; their names begin with "0_" so they sort first.
MigrationsList& SystemMigrations();
// Both lists merged and sorted: what `serve` and `migrate up` apply.
MigrationsList AllMigrations();

// Registers a migration of the program from a static initialiser (see the header comment).
struct Registration {
  Registration(Step up, Step down, std::source_location loc = std::source_location::current());
  Registration(std::string_view file, Step up, Step down);
};

// The base name of a path ("a/b/c.cpp" -> "c.cpp").
std::string BaseName(std::string_view path);

}  // namespace ormund::migrations

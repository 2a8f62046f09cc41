/*
 * Implements the migrate command line. RegisterCommand adds the subcommand to CLI11, records the
 * Config for each App in a map guarded by a mutex, and binds an action that passes the positional
 * arguments to RunMigrate. RunMigrate sends up, down, create, collections and history-sync to a
 * Runner over AllMigrations() or to writeNewMigration, which asks for confirmation before writing
 * a file whose name starts with a timestamp. Automigrate writes a file generated from a collection
 * change and inserts its row into _migrations inside one data-database write, so the new file is
 * recorded as applied. AutomigrateConfig lets other code find an App's Config when automigration
 * is on.
 */
#include "ormund/migrations/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "ormund/core/app.h"
#include "ormund/core/command.h"
#include "ormund/core/console.h"
#include "ormund/db/database.h"
#include "ormund/filesystem/file_name.h"
#include "ormund/migrations/registry.h"
#include "ormund/migrations/runner.h"
#include "ormund/migrations/templates.h"
#include "ormund/records/collection.h"
#include "ormund/records/store.h"

namespace ormund::migrations {

namespace console = core::console;

namespace {

// Configs are keyed by App address; the mutex guards both registration and lookup.
std::mutex configsMu;
std::map<const core::App*, Config>& configs() {
  // A function-local static, so the map exists on first use whatever the order of static
  // initialisation.
  static std::map<const core::App*, Config> m;
  return m;
}

int64_t unixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t unixMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A whole number with an optional sign; anything else is 0. Out of range values are clamped.
int parseCount(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // An empty string or a lone sign gives 0.
  if (i == s.size()) return 0;
  long long v = 0;
  for (; i < s.size(); ++i) {
    // Any other character makes the whole value 0, so "12a" gives 0.
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    // The check after each digit keeps v from overflowing long long; "-2147483648" also ends here,
    // giving INT_MIN.
    if (v > INT_MAX) return neg ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(neg ? -v : v);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // lexically_normal removes "." and ".." parts, so "migrations/../m" with "x" gives "m/x".
  std::string p = (std::filesystem::path(std::string(dir)) / std::string(name)).lexically_normal().string();
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  return p;
}

Error writeFile(const std::string& path, const std::string& content) {
  // Any existing file is truncated; mode 0644 is subject to the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::New(std::strerror(errno));
  size_t off = 0;
  // write() may write less than asked, so it loops until all bytes are written; EINTR is retried.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because close() may change it.
      int e = errno;
      ::close(fd);
      return Error::New(std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // A failing close() is reported too, since a write error may only show at close.
  if (::close(fd) != 0) return Error::New(std::strerror(errno));
  return Error();
}

Error makeDir(const std::string& dir) {
  std::error_code ec;
  // create_directories does not fail when the directory already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New(ec.message());
  return Error();
}

// Asks, creates the directory and writes a new migration file (create and collections).
Error writeNewMigration(const Config& config, std::string_view name, const std::string& content) {
  std::string path = NewMigrationPath(config.dir, name);
  // The default answer is no; cancelling returns no error.
  if (!console::Confirm(Sprintf("Do you really want to create migration %q?", path), false)) {
    console::Out("The command has been cancelled\n");
    return Error();
  }
  Error err = makeDir(config.dir);
  // The file is not written if creating the directory failed.
  if (!err) err = writeFile(path, content);
  if (err) return Errorf("Failed to save migration file %q: %v\n", path, err);
  console::Green(Sprintf("Successfully created file %q\n", path));
  return Error();
}

Error migrateUp(core::App& app) {
  Runner runner(app, AllMigrations());
  auto applied = runner.Up();
  if (!applied.ok()) return applied.error();
  if (applied->empty()) {
    console::Green("No new migrations to apply.\n");
  } else {
    for (const auto& name : *applied) console::Green("Applied " + name + "\n");
  }
  return Error();
}

Error migrateDown(core::App& app, const std::vector<std::string>& args) {
  MigrationsList all = AllMigrations();
  // Reverts one migration by default. A non-number gives 0, so "down abc" reverts nothing; a
  // negative count means all migrations.
  int n = 1;
  if (args.size() > 1) {
    n = parseCount(args[1]);
    if (n < 0) n = static_cast<int>(all.Size());
  }
  Runner runner(app, all);
  // The names are listed before asking, so the user sees what would be reverted.
  auto names = runner.LastApplied(n);
  if (!names.ok()) return names.error();

  std::string listing = "\n";
  for (const auto& name : *names) listing += name + "\n";
  console::Out(listing);
  if (!console::Confirm(Sprintf("Do you really want to revert the last %d applied migration(s)?", n),
                        false)) {
    console::Out("The command has been cancelled\n");
    return Error();
  }

  auto reverted = runner.Down(n);
  if (!reverted.ok()) return reverted.error();
  if (reverted->empty()) {
    console::Green("No migrations to revert.\n");
  } else {
    for (const auto& name : *reverted) console::Green("Reverted " + name + "\n");
  }
  return Error();
}

Error migrateCollections(core::App& app, const Config& config) {
  auto list = app.Records().Collections();
  std::vector<std::shared_ptr<const records::Collection>> sorted(list.begin(), list.end());
  // stable_sort keeps the registry's order for collections with equal created values.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a->created < b->created; });
  nlohmann::json defs = nlohmann::json::array();
  for (const auto& c : sorted) defs.push_back(MigrationDefinition(*c));
  return writeNewMigration(config, "collections_snapshot", SnapshotTemplate(defs));
}

}  // namespace

std::string NewMigrationPath(std::string_view dir, std::string_view name) {
  // The Unix-seconds prefix makes the files sort in creation order; two files made in the same
  // second share it.
  std::string file = std::to_string(unixSeconds()) + "_" + filesystem::SnakeCase(name) + "." +
                     std::string(kTemplateExtension);
  return joinPath(dir, file);
}

Error RunMigrate(core::App& app, const Config& config, const std::vector<std::string>& args) {
  std::string cmd = args.empty() ? "" : args[0];
  // No argument means "up".
  if (cmd.empty() || cmd == "up") return migrateUp(app);
  if (cmd == "down") return migrateDown(app, args);
  if (cmd == "create") {
    if (args.size() < 2 || args[1].empty()) return Error::New("Missing migration file name");
    return writeNewMigration(config, args[1], BlankTemplate());
  }
  if (cmd == "collections") return migrateCollections(app, config);
  if (cmd == "history-sync") {
    Runner runner(app, AllMigrations());
    if (auto err = runner.RemoveMissingAppliedMigrations()) return err;
    console::Green("The _migrations table was synced with the available migrations.\n");
    return Error();
  }
  return Errorf("Unsupported command: %q\n", cmd);
}

Error RegisterCommand(core::App& app, CLI::App& root, Config config) {
  CLI::App* cmd = nullptr;
  try {
    // add_subcommand throws on a duplicate name; the exception becomes an Error.
    cmd = root.add_subcommand("migrate", "Executes app DB migration scripts");
  } catch (const CLI::Error& e) {
    return Errorf("registering the migrate command: %s", e.what());
  }
  cmd->set_help_flag("-h,--help", "help for migrate");
  // fallthrough sends unmatched options to the parent command; allow_extras(false) rejects extra
  // arguments.
  cmd->fallthrough();
  cmd->allow_extras(false);
  cmd->footer(
      "Supported arguments are:\n"
      "- up            - runs all available migrations\n"
      "- down [number] - reverts the last [number] applied migrations\n"
      "- create name   - creates new blank migration template file\n"
      "- collections   - creates new migration file with snapshot of the local collections "
      "configuration\n"
      "- history-sync  - ensures that the _migrations history table doesn't have references to "
      "deleted migration files");
  // The shared_ptr keeps the argument vector alive for both CLI11's option binding and the action,
  // after this function returns.
  auto args = std::make_shared<std::vector<std::string>>();
  cmd->add_option("args", *args, "up, down [number], create name, collections or history-sync");
  {
    std::lock_guard<std::mutex> l(configsMu);
    // Registering the same App again replaces its Config.
    configs()[&app] = config;
  }
  // app is captured by reference, so it must outlive the command.
  core::BindCommandAction(cmd, [&app, config, args] { return RunMigrate(app, config, *args); });
  return Error();
}

const Config* AutomigrateConfig(const core::App& app) {
  std::lock_guard<std::mutex> l(configsMu);
  auto it = configs().find(&app);
  if (it == configs().end() || !it->second.automigrate) return nullptr;
  return &it->second;  // map nodes do not move
}

Result<std::string> Automigrate(core::App& app, const Config& config,
                                const records::Collection* old, const records::Collection* now) {
  auto text = AutomigrateTemplate(old, now);
  if (!text.ok()) return Errorf("failed to resolve template: %w", text.error());
  // An empty template means there is nothing to migrate, and an empty path is returned.
  if (text->empty()) return std::string();

  // On an update the old collection names the file, so a renamed collection is filed under its
  // previous name.
  const records::Collection& subject = now && old ? *old : now ? *now : *old;
  // The name becomes part of a file path, so it must pass IsSafeIdent.
  if (!db::IsSafeIdent(subject.name)) {
    return Errorf("failed to resolve template: %w",
                  Errorf("the collection name %q cannot name a migration file", subject.name));
  }
  std::string action = !old ? "created_" : !now ? "deleted_" : "updated_";
  std::string name = subject.name;
  std::string lowered = name;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Names ending in "test" in any case get a trailing underscore, so "Test" becomes "Test_".
  if (lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, "test") == 0) name += "_";
  std::string file = std::to_string(unixSeconds()) + "_" + action + name + "." +
                     std::string(kTemplateExtension);
  std::string path = joinPath(config.dir, file);

  // The _migrations row, with its time in microseconds, is inserted before the directory and file
  // are written; all three steps run in one Write callback, and the callback's error is returned.
  Error err = app.DataDB().Write([&](db::Tx& tx) -> Error {
    if (auto e = tx.Exec("INSERT INTO \"_migrations\" (\"file\", \"applied\") VALUES (?, ?)",
                         {file, unixMicros()})) {
      return e;
    }
    if (auto e = makeDir(config.dir)) return Errorf("failed to create migration dir: %w", e);
    if (auto e = writeFile(path, *text)) return Errorf("failed to save automigrate file: %w", e);
    return Error();
  });
  if (err) return err;
  return path;
}

}  // namespace ormund::migrations

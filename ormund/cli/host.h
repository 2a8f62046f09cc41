// Host: the host application as the program's entry point sees it: the App, the root command of
// the command line (named after the executable, with the global flags --dir, --db,
// --encryptionEnv, --dev and --queryTimeout, valid before or after any command) and the start-up
// sequence. --db (or, when the flag is not given, the environment variable kDatabaseUrlEnv)
// names a PostgreSQL database that then holds all the data instead of the data directory's files.
//
// Start():
//   1. adds the `superuser` and `serve` commands (`migrate` is added by the program beforehand,
//      see migrations::RegisterCommand);
//   2. bootstraps (data directory, data files, logger, the host's migrations, collections,
//      settings), unless the App is already bootstrapped, the command line names no known
//      command, or it asks for help or the version;
//   3. runs the command line on a thread of its own while waiting for SIGINT or SIGTERM: a
//      command's error is printed on standard error as "Error: <text>" (for a command name that
//      does not exist followed by "Run '<command path> --help' for usage.");
//   4. triggers the terminate event (HTTP shutdown and pending log entries first, the program's
//      hooks, and last the reset that closes the data files).
// It returns the terminate event's error or a bootstrap error (fatal: the entry point prints it
// and exits with status 1). ExitCode() is 1 when the command failed, else 0; a signal ends the
// process with status 0.
//
// Threads: construct and Start on the main thread. The constructor blocks SIGINT and SIGTERM on
// it before any other thread exists, so that only Start's wait receives them (a second signal has
// no further effect).
#pragma once

#include <atomic>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/util/error.h"

namespace CLI {
class App;
}
namespace ormund::core {
class App;
}

namespace ormund::cli {

// The environment variable of the database URL, read when --db is not given.
inline constexpr const char* kDatabaseUrlEnv = "LINKPIPE_DATABASE_URL";

struct GlobalFlags {
  std::string dir;
  std::string db;  // a postgres:// URL, "" for the data files; may hold a password: never shown
  std::string encryptionEnv;
  bool dev = false;
  int queryTimeout = 30;  // seconds
};

// The defaults: `hx_data` beside the name the program was invoked under; when the executable
// lies under the temporary directory (TMPDIR, or "/tmp" when empty), `hx_data` in the working
// directory and development mode on.
GlobalFlags DefaultGlobalFlags(std::string_view invokedAs, std::string_view executablePath,
                               std::string_view tempDir);
// The early read of the global flags ("--flag value" or "--flag=value"; --dev also alone or
// "--dev=true|false"), ignoring everything else; "--" ends the flags.
GlobalFlags ReadGlobalFlags(const std::vector<std::string>& args, GlobalFlags defaults);

class Host {
 public:
  Host(int argc, char** argv);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  core::App& App() { return *app_; }
  CLI::App& RootCmd() { return *root_; }
  const GlobalFlags& Flags() const { return flags_; }
  // The base name of the executable (the root command's name).
  const std::string& Name() const { return name_; }

  // Prepares the data directory in the host's order (see the header comment).
  Error Bootstrap();

  Error Start();
  int ExitCode() const { return exitCode_; }

 private:
  struct Selection;
  Selection selectCommand() const;
  Error runCommandLine(const Selection& sel);
  void addServeCommand();
  void addSuperuserCommand();

  std::vector<std::string> args_;  // the whole command line, args_[0] as invoked
  std::string name_;
  GlobalFlags flags_;
  GlobalFlags parsed_;  // where the parser puts the global flags (already applied from flags_)
  std::unique_ptr<core::App> app_;
  std::unique_ptr<CLI::App> root_;
  int exitCode_ = 0;
  // Set by the app's restarter (a restored backup): after the graceful shutdown the process
  // replaces itself with a fresh start of the same command line.
  std::atomic<bool> restart_{false};
};

// Prints err on standard error with the standard log prefix ("2025/11/24 13:41:31 <text>").
void PrintFatal(const Error& err);

}  // namespace ormund::cli

#include "ormund/cli/host.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "ormund/apis/settings.h"
#include "ormund/backups/restore.h"
#include "ormund/cli/early_flags.h"
#include "ormund/cli/serve.h"
#include "ormund/cli/storage_flags.h"
#include "ormund/cli/superuser.h"
#include "ormund/core/app.h"
#include "ormund/core/command.h"
#include "ormund/core/console.h"
#include "ormund/log/logger.h"
#include "ormund/migrations/runner.h"
#include "ormund/records/store.h"

namespace ormund::cli {

namespace console = core::console;

namespace {

constexpr const char* kVersion = "(untracked)";

// Root flags that take a value (the early read and the command scan skip their value).
const std::set<std::string, std::less<>> kRootValueFlags = {"--dir", "--db", "--encryptionEnv",
                                                             "--queryTimeout"};

bool isHelpOrVersion(std::string_view a) {
  return a == "-h" || a == "--help" || a == "-v" || a == "--version";
}

std::string dirOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

std::string baseOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

bool parseInt(std::string_view v, int& out) {
  if (v.empty()) return false;
  size_t i = v[0] == '-' || v[0] == '+' ? 1 : 0;
  if (i == v.size()) return false;
  long long n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
    n = n * 10 + (v[i] - '0');
    if (n > 1000000000) return false;
  }
  out = static_cast<int>(v[0] == '-' ? -n : n);
  return true;
}

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

GlobalFlags DefaultGlobalFlags(std::string_view invokedAs, std::string_view executablePath,
                               std::string_view tempDir) {
  GlobalFlags f;
  std::string tmp = tempDir.empty() ? "/tmp" : std::string(tempDir);
  if (!executablePath.empty() && executablePath.rfind(tmp, 0) == 0) {
    f.dir = "hx_data";  // the working directory
    f.dev = true;
  } else {
    std::string dir = dirOf(invokedAs);
    f.dir = dir.empty() ? "hx_data" : (dir == "/" ? "/hx_data" : dir + "/hx_data");
  }
  return f;
}

GlobalFlags ReadGlobalFlags(const std::vector<std::string>& args, GlobalFlags f) {
  ScanEarlyFlags(args, kRootValueFlags, [&](const std::string& name, const std::optional<std::string>& value) {
    if (name == "--dev") {
      bool b = true;
      if (!value || parseBool(*value, b)) f.dev = b;
    } else if (!value || !kRootValueFlags.count(name)) {
      return;
    } else if (name == "--dir") {
      f.dir = *value;
    } else if (name == "--db") {
      f.db = *value;
    } else if (name == "--encryptionEnv") {
      f.encryptionEnv = *value;
    } else if (name == "--queryTimeout") {
      int n = 0;
      if (parseInt(*value, n)) f.queryTimeout = n;
    }
  });
  return f;
}

void PrintFatal(const Error& err) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, err.Text().c_str());
  std::fflush(stderr);
}

struct Host::Selection {
  enum Kind { kRoot, kKnown, kUnknown } kind = kRoot;
  std::string command;      // the named command, e.g. "serve"
  std::string unknownName;  // the command name that does not exist
  std::string unknownPath;  // the command path it was looked up under
  bool helpOrVersion = false;
};

Host::Host(int argc, char** argv) {
  // Before any thread exists: SIGINT and SIGTERM are taken only by Start's wait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
  if (args_.empty()) args_.emplace_back("ormund");
  name_ = baseOf(args_[0]);

  const char* tmp = std::getenv("TMPDIR");
  flags_ = DefaultGlobalFlags(args_[0], executablePath(), tmp ? tmp : "");
  if (const char* url = std::getenv(kDatabaseUrlEnv)) flags_.db = url;  // the flag wins
  flags_ = ReadGlobalFlags(std::vector<std::string>(args_.begin() + 1, args_.end()), flags_);

  core::AppConfig cfg;
  cfg.dataDir = flags_.dir;
  cfg.databaseUrl = flags_.db;
  cfg.dev = flags_.dev;
  cfg.queryTimeout = std::chrono::seconds(flags_.queryTimeout);
  cfg.encryptionEnv = flags_.encryptionEnv;
  cfg.storage = ReadStorageFlags(std::vector<std::string>(args_.begin() + 1, args_.end()));
  app_ = std::make_unique<core::App>(std::move(cfg));
  app_->SetRestarter([this] {
    restart_ = true;
    // The reply that asked for it goes out during the graceful shutdown this starts.
    ::kill(::getpid(), SIGTERM);
  });

  root_ = std::make_unique<CLI::App>(name_ + " CLI", name_);
  root_->set_help_flag("-h,--help", "help for " + name_);
  root_->set_version_flag("-v,--version", name_ + " version " + kVersion, "version for " + name_);
  root_->fallthrough();
  // The early read already applied these; the parser only has to accept them anywhere.
  root_->add_option("--dir", parsed_.dir, "the data directory");
  // No default shown: the environment's URL may hold a password.
  root_->add_option("--db", parsed_.db,
                    "keep the data in this PostgreSQL database instead of the data directory's\n"
                    "files (postgres://user:password@host:port/name; default: the env variable\n" +
                        std::string(kDatabaseUrlEnv) + ", else none)")
      ->type_name("URL");
  root_->add_option("--encryptionEnv", parsed_.encryptionEnv,
                    "the env variable whose value of 32 characters will be used \nas encryption key "
                    "for the app settings (default none)");
  root_->add_flag("--dev", parsed_.dev,
                  "enable dev mode, aka. printing logs and sql statements to the console");
  root_->add_option("--queryTimeout", parsed_.queryTimeout,
                    "the default SELECT queries timeout in seconds")
      ->default_val(30);

  // The host's final write of pending log entries runs right after the HTTP shutdown.
  app_->OnTerminate().Bind(
      [](core::TerminateEvent& e) {
        (void)e.app.Logger().Flush();
        return e.Next();
      },
      -90, "__ormundLoggerFlush");
}

Host::~Host() = default;

Error Host::Bootstrap() {
  // App::Bootstrap opens the data files, starts storing log entries and loads the collections;
  // the host's migrations follow (a collection they save reloads the cache itself), then the
  // stored settings. A restored backup staged by the backups API is swapped in first; the data it
  // replaced is dropped once this has succeeded, or put back when it fails.
  auto restored = backups::ApplyPendingRestore(app_->DataDir());
  if (!restored.ok()) return restored.error();
  auto once = [this]() -> Error {
    if (auto err = app_->Bootstrap()) return err;
    if (auto err = migrations::RunSystemMigrations(*app_)) return err;
    return apis::LoadSettings(*app_);
  };
  Error err = once();
  if (err && backups::HasPreviousData(app_->DataDir())) {
    app_->ResetBootstrapState();
    if (Error e = backups::RollbackRestore(app_->DataDir())) return Errorf("%w; %w", err, e);
    console::Red("The restored backup failed to start (" + err.Text() + "); the earlier data is back.\n");
    return once();
  }
  if (!err && backups::HasPreviousData(app_->DataDir())) {
    backups::ConfirmRestore(app_->DataDir());
    app_->Logger().Info("Started on the restored backup");
  }
  return err;
}

Host::Selection Host::selectCommand() const {
  Selection sel;
  std::vector<std::string> positionals;
  size_t i = 1;
  for (; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    if (a == "--") break;
    if (isHelpOrVersion(a)) sel.helpOrVersion = true;
    if (!a.empty() && a[0] == '-' && a != "-") {
      if (a.find('=') == std::string::npos && kRootValueFlags.count(a)) ++i;
      continue;
    }
    positionals.push_back(a);
  }
  if (positionals.empty()) return sel;

  auto named = [](CLI::App* parent, const std::string& name) -> CLI::App* {
    for (CLI::App* c : parent->get_subcommands([](CLI::App*) { return true; })) {
      if (c->get_name() == name) return c;
    }
    return nullptr;
  };
  CLI::App* cmd = named(root_.get(), positionals[0]);
  if (!cmd) {
    sel.kind = Selection::kUnknown;
    sel.unknownName = positionals[0];
    sel.unknownPath = name_;
    return sel;
  }
  sel.kind = Selection::kKnown;
  sel.command = positionals[0];
  // A command made only of subcommands (superuser) names one of them next.
  if (positionals.size() > 1 && cmd->get_subcommands([](CLI::App*) { return true; }).size() > 0 &&
      !named(cmd, positionals[1])) {
    sel.kind = Selection::kUnknown;
    sel.unknownName = positionals[1];
    sel.unknownPath = name_ + " " + positionals[0];
  }
  return sel;
}

Error Host::runCommandLine(const Selection& sel) {
  if (sel.kind == Selection::kUnknown) {
    Error err = Errorf("unknown command %q for %q", sel.unknownName, sel.unknownPath);
    console::Red("Error: " + err.Text() + "\n");
    console::Red(Sprintf("Run '%v --help' for usage.\n", sel.unknownPath));
    return err;
  }

  if (sel.kind == Selection::kRoot) {
    // The root command ignores flags it does not define, so it is not handed to the parser.
    bool help = false, version = false;
    for (size_t i = 1; i < args_.size() && args_[i] != "--"; ++i) {
      help = help || args_[i] == "-h" || args_[i] == "--help";
      version = version || args_[i] == "-v" || args_[i] == "--version";
    }
    if (version && !help) {
      console::Out(name_ + " version " + kVersion + "\n");
    } else {
      console::Out(root_->help());
    }
    return Error();
  }

  std::vector<const char*> argv;
  argv.reserve(args_.size());
  for (const auto& a : args_) argv.push_back(a.c_str());
  try {
    root_->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    console::Out(root_->help());
    return Error();
  } catch (const CLI::CallForAllHelp&) {
    console::Out(root_->help("", CLI::AppFormatMode::All));
    return Error();
  } catch (const CLI::CallForVersion& e) {
    console::Out(std::string(e.what()) + "\n");
    return Error();
  } catch (const CLI::Error& e) {
    Error err = Error::New(e.what());
    console::Red("Error: " + err.Text() + "\n");
    return err;
  }

  CLI::App* cmd = root_.get();
  while (!cmd->get_subcommands().empty()) cmd = cmd->get_subcommands().front();
  core::CommandAction action = core::FindCommandAction(cmd);
  if (!action) {
    console::Out(root_->help());
    return Error();
  }
  Error err = action();
  if (err) console::Red("Error: " + err.Text() + "\n");
  return err;
}

Error Host::Start() {
  addSuperuserCommand();
  addServeCommand();

  Selection sel = selectCommand();
  bool skipBootstrap =
      app_->IsBootstrapped() || sel.kind == Selection::kUnknown || sel.helpOrVersion;
  if (!skipBootstrap) {
    if (auto err = Bootstrap()) return err;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int donefd = ::eventfd(0, EFD_CLOEXEC);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error cmdErr;
  std::thread command([&] {
    Error err = runCommandLine(sel);
    {
      std::lock_guard<std::mutex> l(mu);
      cmdErr = err;
      done = true;
    }
    cv.notify_all();
    uint64_t one = 1;
    if (donefd >= 0) (void)::write(donefd, &one, sizeof one);
  });

  // Whichever comes first: the command's end or a signal.
  bool signalled = false;
  for (;;) {
    struct pollfd fds[2] = {{sigfd, POLLIN, 0}, {donefd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait for signals: wait for the command alone
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      (void)::read(sigfd, &info, sizeof info);
      signalled = true;
      break;
    }
    if (fds[1].revents & POLLIN) break;
  }

  // The terminate event stops only `serve`; other commands are not waited for after a signal.
  auto grace = sel.command == "serve" ? std::chrono::seconds(5) : std::chrono::seconds(0);
  bool finished = false;
  core::TerminateEvent ev(*app_);
  Error termErr = app_->OnTerminate().Trigger(ev, [&](core::TerminateEvent&) -> Error {
    {
      std::unique_lock<std::mutex> l(mu);
      finished = signalled ? cv.wait_for(l, grace, [&] { return done; })
                           : (cv.wait(l, [&] { return done; }), true);
    }
    if (finished) {
      command.join();
      app_->ResetBootstrapState();
    }
    return Error();
  });

  if (sigfd >= 0) ::close(sigfd);
  if (donefd >= 0) ::close(donefd);

  {
    std::lock_guard<std::mutex> l(mu);
    exitCode_ = (!signalled && cmdErr) ? 1 : 0;
  }
  if (finished && restart_) {
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv("/proc/self/exe", argv.data());
    PrintFatal(Errorf("restarting: %s", std::strerror(errno)));
  }
  if (!finished) {
    // The command is still busy (a prompt, a long migration): end the process without waiting.
    if (termErr) PrintFatal(termErr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(termErr ? 1 : exitCode_);
  }
  return termErr;
}

void Host::addServeCommand() {
  CLI::App* cmd =
      root_->add_subcommand("serve", "Starts the web server (default to 127.0.0.1:8090 if no domain is specified)");
  cmd->fallthrough();
  cmd->allow_extras(false);
  cmd->set_help_flag("-h,--help", "help for serve");
  struct Args {
    std::vector<std::string> domains;
    std::vector<std::string> origins{"*"};
    std::string http, https;
  };
  auto a = std::make_shared<Args>();
  cmd->add_option("domains", a->domains, "domain names to serve with automatic TLS certificates");
  cmd->add_option("--origins", a->origins, "CORS allowed domain origins list")
      ->delimiter(',')
      ->default_str("[*]");
  cmd->add_option("--http", a->http,
                  "TCP address to listen for the HTTP server\n(if domain args are specified - default "
                  "to 0.0.0.0:80, otherwise - default to 127.0.0.1:8090)");
  cmd->add_option("--https", a->https,
                  "TCP address to listen for the HTTPS server\n(if domain args are specified - "
                  "default to 0.0.0.0:443, otherwise - default to empty string, aka. no TLS)\nThe "
                  "incoming HTTP traffic also will be auto redirected to the HTTPS version");
  AddStorageFlags(*cmd);
  core::BindCommandAction(cmd, [this, a] {
    ServeOptions o;
    o.domains = a->domains;
    o.allowedOrigins = a->origins;
    o.httpAddr = a->http;
    o.httpsAddr = a->https;
    o.invokedName = args_[0];
    return Serve(*app_, std::move(o));
  });
}

void Host::addSuperuserCommand() {
  CLI::App* su = root_->add_subcommand("superuser", "Manage superusers");
  su->fallthrough();
  su->allow_extras(false);
  su->set_help_flag("-h,--help", "help for superuser");

  struct Sub {
    const char* name;
    const char* usage;  // the arguments shown in the help
    const char* description;
    const char* example;
  };
  static constexpr Sub subs[] = {
      {"upsert", "EMAIL PASS", "Creates, or updates if email exists, a single superuser",
       "upsert test@example.com 1234567890"},
      {"create", "EMAIL PASS", "Creates a new superuser", "create test@example.com 1234567890"},
      {"update", "EMAIL PASS", "Changes the password of a single superuser",
       "update test@example.com 1234567890"},
      {"delete", "EMAIL", "Deletes an existing superuser", "delete test@example.com"},
      {"otp", "EMAIL", "Creates a new OTP for the specified superuser", "otp test@example.com"},
  };
  for (const Sub& s : subs) {
    CLI::App* cmd = su->add_subcommand(s.name, s.description);
    cmd->fallthrough();
    cmd->allow_extras(false);
    cmd->set_help_flag("-h,--help", std::string("help for ") + s.name);
    cmd->footer(std::string("Example:\n  ") + name_ + " superuser " + s.example);
    auto args = std::make_shared<std::vector<std::string>>();
    cmd->add_option("args", *args, s.usage)->type_name("");
    std::string sub = s.name;
    core::BindCommandAction(cmd, [this, sub, args] { return RunSuperuser(*app_, sub, *args); });
  }
}

}  // namespace ormund::cli

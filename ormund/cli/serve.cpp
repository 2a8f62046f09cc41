#include "ormund/cli/serve.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "ormund/apis/router.h"
#include "ormund/core/app.h"
#include "ormund/core/console.h"
#include "ormund/core/events.h"
#include "ormund/core/installer.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/http/router.h"
#include "ormund/http/server.h"
#include "ormund/log/logger.h"
#include "ormund/migrations/registry.h"
#include "ormund/migrations/runner.h"
#include "ormund/records/store.h"

namespace ormund::cli {

namespace console = core::console;

namespace {

constexpr const char* kShutdownHookId = "__ormundServeShutdown";

std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

Error Serve(core::App& app, ServeOptions opts) {
  if (!opts.domains.empty()) {
    return Error::New(
        "serving domain names (HTTPS with automatic certificates) is not supported yet; "
        "use --http with an address");
  }
  if (!opts.httpsAddr.empty()) {
    return Error::New("--https (TLS with automatic certificates) is not supported yet");
  }
  if (opts.httpAddr.empty()) opts.httpAddr = "127.0.0.1:8090";
  if (opts.allowedOrigins.empty()) opts.allowedOrigins = {"*"};

  // The terminate event may come at any point of the start (a signal during the migrations):
  // once it has, the server is not started, and a started one is shut down, first of all the
  // terminate handlers (waiting at most 1 second for requests in flight).
  struct Stop {
    std::mutex mu;
    bool stopped = false;                  // guarded by mu
    std::shared_ptr<http::Server> server;  // guarded by mu; set once started
  };
  auto stop = std::make_shared<Stop>();
  app.OnTerminate().Bind(
      [stop](core::TerminateEvent& e) {
        std::lock_guard<std::mutex> l(stop->mu);
        stop->stopped = true;
        if (stop->server) stop->server->Shutdown(std::chrono::seconds(1));
        return e.Next();
      },
      -100, kShutdownHookId);
  struct Unbind {
    core::App& app;
    ~Unbind() { app.OnTerminate().Unbind(kShutdownHookId); }
  } unbind{app};

  // Temporary files of uploads that a crash cut short: never attached to a record.
  if (Error e = app.Files().RemoveUnfinishedUploads()) {
    app.Logger().Warn("Failed to remove unfinished uploads", {{"error", e.Text()}});
  }

  // Every pending migration, the host's and the program's, before anything else.
  {
    migrations::Runner runner(app, migrations::AllMigrations());
    auto applied = runner.Up();
    if (!applied.ok()) return applied.error();
  }

  // Files of saves that a crash cut short before their commit: no record names them.
  if (auto removed = app.Records().RemoveOrphanFiles(app.StorageDir()); !removed.ok()) {
    app.Logger().Warn("Failed to remove files that no record names", {{"error", removed.error().Text()}});
  } else if (*removed > 0) {
    app.Logger().Info("Removed files that no record names", {{"count", static_cast<int64_t>(*removed)}});
  }

  auto built = apis::NewRouter(app, apis::RouterOptions{opts.allowedOrigins});
  if (!built.ok()) return built.error();
  std::shared_ptr<http::Router> router(std::move(*built));

  http::ServerOptions so;
  so.address = opts.httpAddr;
  so.readHeaderTimeout = std::chrono::seconds(30);
  so.readTimeout = std::chrono::minutes(3);
  so.writeTimeout = std::chrono::minutes(3);
  if (const char* cap = std::getenv(kMaxConnectionsEnv); cap && *cap) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(cap, &end, 10);
    if (*end != '\0' || n == 0 || cap[0] == '-') {
      return Errorf("invalid %s %q: expected a whole number above 0", kMaxConnectionsEnv, cap);
    }
    so.maxConnections = static_cast<size_t>(n);
  }
  so.errorLog = [&app](std::string_view msg) {
    app.Logger().Debug("http server error", {{"error", std::string(msg)}});
  };
  auto server = std::make_shared<http::Server>(
      [router](http::RequestEvent& e) { router->Serve(e); }, std::move(so));

  core::ServeEvent ev(app, *router);
  ev.server = server.get();
  ev.address = opts.httpAddr;
  bool listening = false;
  Error err = app.OnServe().Trigger(ev, [&](core::ServeEvent&) -> Error {
    if (auto e = router->Build()) return e;
    if (auto e = server->Listen()) return e;
    listening = true;
    return Error();
  });
  if (err) return err;
  if (!listening) {
    return Error::New("the server was not started: a serve handler did not pass on to the next one");
  }
  {
    std::lock_guard<std::mutex> l(stop->mu);
    if (stop->stopped) return Error();  // terminated while starting
    server->Start();
    stop->server = server;
  }

  std::string address = opts.httpAddr;
  if (address.size() >= 2 && address.compare(address.size() - 2, 2, ":0") == 0) {
    address = server->Address();  // a free port was asked for: show the one taken
  }
  std::string baseURL = "http://" + address;
  console::Green(Sprintf("%s Server started at %s\n", localStamp(), baseURL));
  console::Out(Sprintf("├─ REST API:  %s\n", baseURL + "/api/"));
  console::Out(Sprintf("└─ Dashboard: %s\n", baseURL + "/_/"));

  std::thread installer;
  if (opts.installer) {
    core::InstallerOptions io;
    io.dashboardURL = baseURL + "/_/";
    io.invokedName = opts.invokedName;
    installer = std::thread([&app, io] {
      if (auto e = core::RunInstaller(app, io)) {
        app.Logger().Warn("Failed to initialize installer", {{"error", e.Text()}});
      }
    });
  }

  server->Wait();
  if (installer.joinable()) installer.join();
  return Error();
}

}  // namespace ormund::cli

#include "ormund/cli/serve.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "ormund/apis/router.h"
#include "ormund/cli/https.h"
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
    if (opts.httpAddr.empty()) opts.httpAddr = "0.0.0.0:80";
    if (opts.httpsAddr.empty()) opts.httpsAddr = "0.0.0.0:443";
  } else if (opts.httpAddr.empty() && opts.httpsAddr.empty()) {
    opts.httpAddr = "127.0.0.1:8090";
  }
  if (opts.allowedOrigins.empty()) opts.allowedOrigins = {"*"};
  const bool useTLS = !opts.httpsAddr.empty();

  // TLS: certificates per name from ACME (domain arguments) or the operator's pair.
  HTTPS https;
  if (useTLS) {
    auto prepared = PrepareHTTPS(app, opts.domains);
    if (!prepared.ok()) return prepared.error();
    https = std::move(*prepared);
  }
  acme::Manager* certManager = https.certificates.get();

  // The terminate event may come at any point of the start (a signal during the migrations):
  // once it has, the server is not started, and a started one is shut down, first of all the
  // terminate handlers (waiting at most 1 second for requests in flight).
  struct Stop {
    std::mutex mu;
    bool stopped = false;                  // guarded by mu
    std::shared_ptr<http::Server> server;  // guarded by mu; set once started
    std::shared_ptr<http::Server> plain;   // guarded by mu; the redirecting listener beside TLS
  };
  auto stop = std::make_shared<Stop>();
  app.OnTerminate().Bind(
      [stop](core::TerminateEvent& e) {
        std::lock_guard<std::mutex> l(stop->mu);
        stop->stopped = true;
        if (stop->plain) stop->plain->Shutdown(std::chrono::milliseconds(0));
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

  // Files of saves that a crash cut short before their commit: no record names them. A shared
  // folder keeps young files (another node may be saving them); S3 has no folder here.
  if (const std::string root = app.StorageDir(); !root.empty()) {
    const auto minAge = app.config().storage.sharedDir.empty() ? std::chrono::seconds(0) : filesystem::kSharedUnfinishedAge;
    if (auto removed = app.Records().RemoveOrphanFiles(root, minAge); !removed.ok()) {
      app.Logger().Warn("Failed to remove files that no record names", {{"error", removed.error().Text()}});
    } else if (*removed > 0) {
      app.Logger().Info("Removed files that no record names", {{"count", static_cast<int64_t>(*removed)}});
    }
  }

  apis::RouterOptions ro;
  ro.allowedOrigins = opts.allowedOrigins;
  if (certManager) ro.healthNotes = [certManager] { return CertificateNotes(*certManager); };
  auto built = apis::NewRouter(app, ro);
  if (!built.ok()) return built.error();
  std::shared_ptr<http::Router> router(std::move(*built));

  const std::string mainAddr = useTLS ? opts.httpsAddr : opts.httpAddr;
  const std::string httpsPort = PortOf(opts.httpsAddr);
  http::ServerOptions so;
  so.address = mainAddr;
  so.tls = https.tls;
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
  http::Server::Dispatch dispatch = [router](http::RequestEvent& e) { router->Serve(e); };
  if (certManager) dispatch = RedirectAddedWWW(*certManager, httpsPort, std::move(dispatch));
  const http::ServerOptions shared = so;  // what the plain listener below takes over
  auto server = std::make_shared<http::Server>(std::move(dispatch), std::move(so));

  // Beside TLS, plain HTTP answers HTTP-01 challenges and sends everything else to HTTPS.
  std::shared_ptr<http::Server> plain;
  if (useTLS && !opts.httpAddr.empty()) {
    http::ServerOptions po;
    po.address = opts.httpAddr;
    po.ioThreads = 1;
    po.readHeaderTimeout = std::chrono::seconds(30);
    po.readTimeout = std::chrono::minutes(3);
    po.writeTimeout = std::chrono::minutes(3);
    po.maxConnections = shared.maxConnections;
    po.errorLog = shared.errorLog;
    plain = std::make_shared<http::Server>(PlainHTTPBesideTLS(certManager, httpsPort), std::move(po));
  }

  core::ServeEvent ev(app, *router);
  ev.server = server.get();
  ev.address = mainAddr;
  if (useTLS) ev.domains = opts.domains;
  bool listening = false;
  Error err = app.OnServe().Trigger(ev, [&](core::ServeEvent&) -> Error {
    if (auto e = router->Build()) return e;
    if (auto e = server->Listen()) return e;
    if (plain) {
      if (auto e = plain->Listen()) return e;
    }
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
    if (plain) {
      plain->Start();
      stop->plain = plain;
    }
  }
  // Certificates are ordered once the listeners can answer the challenges.
  if (certManager) certManager->Start();

  std::string address = mainAddr;
  if (address.size() >= 2 && address.compare(address.size() - 2, 2, ":0") == 0) {
    address = server->Address();  // a free port was asked for: show the one taken
  }
  std::string baseURL = "http://" + address;
  if (useTLS) baseURL = "https://" + (opts.domains.empty() ? address : opts.domains[0]);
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
  if (plain) plain->Shutdown(std::chrono::milliseconds(0));
  if (certManager) certManager->Stop();
  if (installer.joinable()) installer.join();
  return Error();
}

}  // namespace ormund::cli

#include "ormund/cli/serve.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ormund/acme/manager.h"
#include "ormund/apis/router.h"
#include "ormund/core/app.h"
#include "ormund/core/console.h"
#include "ormund/core/events.h"
#include "ormund/core/installer.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/http/router.h"
#include "ormund/http/server.h"
#include "ormund/http/tls.h"
#include "ormund/log/logger.h"
#include "ormund/migrations/registry.h"
#include "ormund/migrations/runner.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"
#include "ormund/util/time.h"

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

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The host of a Host header, without its port, lower-cased.
std::string hostOnly(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = h.substr(0, close == std::string_view::npos ? h.size() : close + 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  std::string out(h);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

// The port of "host:port" ("" when none).
std::string portOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? "" : addr.substr(colon + 1);
}

// "https://host" and the HTTPS listener's port unless it is the default one.
std::string httpsOrigin(const std::string& host, const std::string& httpsPort) {
  std::string out = "https://" + host;
  if (!httpsPort.empty() && httpsPort != "443" && httpsPort != "https") out += ":" + httpsPort;
  return out;
}

// The certificate pair an operator gives for --https without domains.
Result<std::shared_ptr<const http::CertifiedKey>> operatorCertificate(const std::string& dataDir) {
  const std::string cert = dataDir + "/tls/cert.pem", key = dataDir + "/tls/key.pem";
  auto read = [](const std::string& path) -> Result<std::string> {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Errorf("reading %s: %s", path, std::string(std::strerror(errno)));
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  };
  auto c = read(cert);
  if (!c.ok()) return Errorf("--https without domain names needs a certificate pair (%s and %s): %w", cert, key, c.error());
  auto k = read(key);
  if (!k.ok()) return Errorf("--https without domain names needs a certificate pair (%s and %s): %w", cert, key, k.error());
  auto ck = http::CertifiedKey::FromPEM(*c, *k);
  if (!ck.ok()) return Errorf("loading %s: %w", cert, ck.error());
  return *ck;
}

// The ACME settings, from the environment: the CA's directory URL and the bundle to verify it
// with, the account's contact, the renewal window and the challenge types in order of preference.
Result<acme::ManagerOptions> acmeOptions(const core::App& app, const std::vector<std::string>& domains) {
  acme::ManagerOptions mo;
  mo.cacheDir = app.DataDir() + "/acme_certs";
  mo.domains = domains;
  mo.client.directoryURL = envOr("ORMUND_ACME_DIRECTORY", acme::kDefaultDirectoryURL);
  mo.client.caBundle = envOr("ORMUND_ACME_CA_BUNDLE", "");
  mo.email = envOr("ORMUND_ACME_EMAIL", "");
  if (std::string v = envOr("ORMUND_ACME_RENEW_BEFORE", ""); !v.empty()) {
    if (v.find_first_not_of("0123456789") != std::string::npos || v.size() > 12) {
      return Errorf("ORMUND_ACME_RENEW_BEFORE must be a whole number of seconds, not %q", v);
    }
    mo.renewBefore = std::chrono::seconds(std::stoll(v));
  }
  if (std::string v = envOr("ORMUND_ACME_CHALLENGES", ""); !v.empty()) {
    mo.challenges.clear();
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = std::min(v.find(',', start), v.size());
      std::string t = v.substr(start, comma - start);
      if (t != "tls-alpn-01" && t != "http-01") {
        return Errorf("ORMUND_ACME_CHALLENGES: unknown challenge type %q (tls-alpn-01, http-01)", t);
      }
      mo.challenges.push_back(t);
      start = comma + 1;
    }
  }
  return mo;
}

// The health reply's data while a domain has no certificate or its last attempt failed:
// {"certificates":[{"domain":..,"ready":..,"error":..,"retry_at":..}]}; "" when all is well.
std::string certificateNotes(const acme::Manager& m) {
  auto status = m.Status();
  bool trouble = false;
  for (const auto& s : status) trouble = trouble || !s.hasCertificate || !s.lastError.empty();
  if (!trouble) return "";
  json::Value list = json::Value::array();
  for (const auto& s : status) {
    json::Value d = {{"domain", s.domain}, {"ready", s.hasCertificate}};
    if (!s.lastError.empty()) {
      d["error"] = s.lastError;
      d["retry_at"] = Time::FromUnixMillis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             s.nextAttempt.time_since_epoch())
                                             .count())
                          .RFC3339();
    }
    list.push_back(std::move(d));
  }
  return json::Write(json::Value{{"certificates", std::move(list)}});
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
  std::shared_ptr<http::CertStore> certs;
  std::shared_ptr<http::TLSConfig> tls;
  std::unique_ptr<acme::Manager> certManager;
  if (useTLS) {
    certs = std::make_shared<http::CertStore>();
    if (!opts.domains.empty()) {
      auto mo = acmeOptions(app, opts.domains);
      if (!mo.ok()) return mo.error();
      certManager = std::make_unique<acme::Manager>(std::move(*mo), certs, app.Logger());
      if (auto e = certManager->Init()) return e;
    } else {
      auto ck = operatorCertificate(app.DataDir());
      if (!ck.ok()) return ck.error();
      certs->SetDefault(*ck);
    }
    auto cfg = http::TLSConfig::New(certs);
    if (!cfg.ok()) return cfg.error();
    tls = *cfg;
  }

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

  // Files of saves that a crash cut short before their commit: no record names them.
  if (auto removed = app.Records().RemoveOrphanFiles(app.StorageDir()); !removed.ok()) {
    app.Logger().Warn("Failed to remove files that no record names", {{"error", removed.error().Text()}});
  } else if (*removed > 0) {
    app.Logger().Info("Removed files that no record names", {{"count", static_cast<int64_t>(*removed)}});
  }

  apis::RouterOptions ro;
  ro.allowedOrigins = opts.allowedOrigins;
  if (certManager) ro.healthNotes = [m = certManager.get()] { return certificateNotes(*m); };
  auto built = apis::NewRouter(app, ro);
  if (!built.ok()) return built.error();
  std::shared_ptr<http::Router> router(std::move(*built));

  const std::string mainAddr = useTLS ? opts.httpsAddr : opts.httpAddr;
  const std::string httpsPort = portOf(opts.httpsAddr);
  http::ServerOptions so;
  so.address = mainAddr;
  so.tls = tls;
  so.readHeaderTimeout = std::chrono::seconds(30);
  so.readTimeout = std::chrono::minutes(3);
  so.writeTimeout = std::chrono::minutes(3);
  so.errorLog = [&app](std::string_view msg) {
    app.Logger().Debug("http server error", {{"error", std::string(msg)}});
  };
  http::Server::Dispatch dispatch = [router](http::RequestEvent& e) { router->Serve(e); };
  if (certManager) {
    // The added "www." names answer with a redirect to the bare name.
    acme::Manager* m = certManager.get();
    dispatch = [router, m, httpsPort](http::RequestEvent& e) {
      std::string host = hostOnly(e.Header("Host"));
      if (m->IsAddedWWW(host)) {
        (void)e.Redirect(307, httpsOrigin(host.substr(4), httpsPort) + e.request().target);
        return;
      }
      router->Serve(e);
    };
  }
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
    po.errorLog = so.errorLog;
    acme::Manager* m = certManager.get();
    plain = std::make_shared<http::Server>(
        [m, httpsPort](http::RequestEvent& e) {
          static constexpr std::string_view kChallenge = "/.well-known/acme-challenge/";
          if (m && e.Path().rfind(kChallenge, 0) == 0) {
            std::string answer = m->HTTPChallenge(e.Path().substr(kChallenge.size()));
            if (answer.empty()) {
              (void)e.String(404, "Not Found");
            } else {
              (void)e.Blob(200, "text/plain", std::move(answer));
            }
            return;
          }
          if (e.Method() != "GET" && e.Method() != "HEAD") {
            (void)e.String(400, "Use HTTPS");
            return;
          }
          std::string host = hostOnly(e.Header("Host"));
          if (host.empty()) {
            (void)e.String(400, "Use HTTPS");
            return;
          }
          (void)e.Redirect(302, httpsOrigin(host, httpsPort) + e.request().target);
        },
        std::move(po));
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

// The serve command's HTTPS: the TLS context with its certificates (ACME for domain arguments,
// else the operator's pair <data dir>/tls/cert.pem and key.pem), the redirect of the added "www."
// names, the plain-HTTP listener's answers beside TLS, and the certificate part of the health
// reply. ACME settings come from the environment: ORMUND_ACME_DIRECTORY (default the public
// production CA), ORMUND_ACME_CA_BUNDLE (default the system's), ORMUND_ACME_EMAIL,
// ORMUND_ACME_RENEW_BEFORE (seconds) and ORMUND_ACME_CHALLENGES ("tls-alpn-01,http-01").
// Callers: Serve. Threads: the dispatch functions run on the servers' I/O threads; they only read
// the manager through its thread-safe calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ormund/acme/manager.h"
#include "ormund/http/server.h"
#include "ormund/http/tls.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}

namespace ormund::cli {

struct HTTPS {
  std::shared_ptr<http::TLSConfig> tls;
  std::unique_ptr<acme::Manager> certificates;  // with domains only; Init() done, not started
};

// The cache directory of ACME certificates inside the data directory.
inline constexpr const char* kCertificateCacheDir = "acme_certs";

Result<HTTPS> PrepareHTTPS(core::App& app, const std::vector<std::string>& domains);

// Requests for an added "www." name get 307 to the same URL on the bare name; others go to next.
http::Server::Dispatch RedirectAddedWWW(const acme::Manager& m, std::string httpsPort, http::Server::Dispatch next);

// The plain listener beside TLS: HTTP-01 answers (m may be null), GET and HEAD redirected with
// 302 to https (port httpsPort unless 443), anything else 400 "Use HTTPS".
http::Server::Dispatch PlainHTTPBesideTLS(const acme::Manager* m, std::string httpsPort);

// The health reply's data while a domain has no certificate or its last attempt failed:
// {"certificates":[{"domain":..,"ready":..,"error":..,"retry_at":..}]}; "" when all is well.
std::string CertificateNotes(const acme::Manager& m);

// The port of "host:port" ("" when none).
std::string PortOf(const std::string& addr);

}  // namespace ormund::cli

/*
 * Prepares the serve command's TLS setup and the request handlers that sit in front of the router.
 * PrepareHTTPS fills a certificate store in one of two ways: with domains, from an ACME manager
 * configured by environment variables; without them, from the operator's PEM pair. It then builds
 * the TLS config over that store. RedirectAddedWWW and PlainHTTPBesideTLS wrap dispatch functions
 * that normalise the Host header with hostOnly and build https URLs with httpsOrigin. Both keep a
 * reference or pointer to the manager, so the manager must outlive the servers that use them.
 */
#include "ormund/cli/https.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/util/json.h"
#include "ormund/util/time.h"

namespace ormund::cli {

namespace {

// An unset variable and one set to the empty string both give fallback, so an empty value can
// never override a default.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The host of a Host header, without its port, lower-cased.
std::string hostOnly(std::string_view h) {
  // A bracketed IPv6 literal keeps everything up to and including its closing bracket, so the
  // colons inside it are not taken for a port: "[::1]:8443" becomes "[::1]". Without a closing
  // bracket the whole value is kept.
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = h.substr(0, close == std::string_view::npos ? h.size() : close + 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  std::string out(h);
  // Only the ASCII letters A to Z are lowered, by adding 32; every other byte passes unchanged.
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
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
  // Reads the whole file in binary mode in 8 KiB chunks. A file that cannot be opened returns the
  // system's error text together with its path.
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
  // Both paths are named in either error, so the operator sees the exact pair that is expected.
  if (!c.ok()) return Errorf("--https without domain names needs a certificate pair (%s and %s): %w", cert, key, c.error());
  auto k = read(key);
  if (!k.ok()) return Errorf("--https without domain names needs a certificate pair (%s and %s): %w", cert, key, k.error());
  // The pair is parsed only after both files were read, so a missing key is reported before any
  // PEM parsing.
  auto ck = http::CertifiedKey::FromPEM(*c, *k);
  if (!ck.ok()) return Errorf("loading %s: %w", cert, ck.error());
  return *ck;
}

// The ACME settings, from the environment: the CA's directory URL and the bundle to verify it
// with, the account's contact, the renewal window and the challenge types in order of preference.
Result<acme::ManagerOptions> acmeOptions(const core::App& app, const std::vector<std::string>& domains) {
  acme::ManagerOptions mo;
  mo.cacheDir = app.DataDir() + "/" + kCertificateCacheDir;
  mo.domains = domains;
  mo.client.directoryURL = envOr("ORMUND_ACME_DIRECTORY", acme::kDefaultDirectoryURL);
  mo.client.caBundle = envOr("ORMUND_ACME_CA_BUNDLE", "");
  mo.email = envOr("ORMUND_ACME_EMAIL", "");
  if (std::string v = envOr("ORMUND_ACME_RENEW_BEFORE", ""); !v.empty()) {
    // Only digits are accepted, at most 12 of them, so std::stoll below gets a well-formed value
    // that fits. For example, "3600" sets a one-hour renewal window, while "-5" or "1h" is
    // rejected.
    if (v.find_first_not_of("0123456789") != std::string::npos || v.size() > 12) {
      return Errorf("ORMUND_ACME_RENEW_BEFORE must be a whole number of seconds, not %q", v);
    }
    mo.renewBefore = std::chrono::seconds(std::stoll(v));
  }
  if (std::string v = envOr("ORMUND_ACME_CHALLENGES", ""); !v.empty()) {
    // A given list replaces the default challenge order entirely rather than adding to it.
    mo.challenges.clear();
    size_t start = 0;
    // The loop runs while start <= size, so the piece after the last comma is read too. For
    // example, "tls-alpn-01,http-01" yields both types. With a trailing comma, as in "http-01,",
    // the last piece is empty and is rejected as an unknown type.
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

}  // namespace

// The same store goes to the ACME manager and to the TLS config. Init runs here and its failure
// returns before any TLS config is built. Without domains, the operator's pair becomes the store's
// default certificate.
Result<HTTPS> PrepareHTTPS(core::App& app, const std::vector<std::string>& domains) {
  HTTPS out;
  auto certs = std::make_shared<http::CertStore>();
  if (!domains.empty()) {
    auto mo = acmeOptions(app, domains);
    if (!mo.ok()) return mo.error();
    out.certificates = std::make_unique<acme::Manager>(std::move(*mo), certs, app.Logger());
    if (auto e = out.certificates->Init()) return e;
  } else {
    auto ck = operatorCertificate(app.DataDir());
    if (!ck.ok()) return ck.error();
    certs->SetDefault(*ck);
  }
  auto cfg = http::TLSConfig::New(certs);
  if (!cfg.ok()) return cfg.error();
  out.tls = *cfg;
  return out;
}

// m is captured by reference, so the manager must outlive every server that runs this dispatch.
http::Server::Dispatch RedirectAddedWWW(const acme::Manager& m, std::string httpsPort, http::Server::Dispatch next) {
  return [&m, httpsPort = std::move(httpsPort), next = std::move(next)](http::RequestEvent& e) {
    std::string host = hostOnly(e.Header("Host"));
    if (m.IsAddedWWW(host)) {
      (void)e.Redirect(307, httpsOrigin(host.substr(4), httpsPort) + e.request().target);
      return;
    }
    next(e);
  };
}

// m is null when the operator's pair is used; challenge paths then fall through to the redirect
// rules below.
http::Server::Dispatch PlainHTTPBesideTLS(const acme::Manager* m, std::string httpsPort) {
  return [m, httpsPort = std::move(httpsPort)](http::RequestEvent& e) {
    static constexpr std::string_view kChallenge = "/.well-known/acme-challenge/";
    // rfind(prefix, 0) == 0 is a prefix test; the rest of the path is the challenge token.
    if (m && e.Path().rfind(kChallenge, 0) == 0) {
      std::string answer = m->HTTPChallenge(e.Path().substr(kChallenge.size()));
      // An empty answer means the manager has nothing for that token.
      if (answer.empty()) {
        (void)e.String(404, "Not Found");
      } else {
        (void)e.Blob(200, "text/plain", std::move(answer));
      }
      return;
    }
    std::string host = hostOnly(e.Header("Host"));
    // No https URL can be built without a host, and only GET and HEAD are redirected; every other
    // request gets 400.
    if ((e.Method() != "GET" && e.Method() != "HEAD") || host.empty()) {
      (void)e.String(400, "Use HTTPS");
      return;
    }
    (void)e.Redirect(302, httpsOrigin(host, httpsPort) + e.request().target);
  };
}

// A first pass checks whether any domain lacks a certificate or has an error. If none does, the
// empty string means the health reply has no notes; otherwise every domain is listed, the healthy
// ones included.
std::string CertificateNotes(const acme::Manager& m) {
  auto status = m.Status();
  bool trouble = false;
  for (const auto& s : status) trouble = trouble || !s.hasCertificate || !s.lastError.empty();
  if (!trouble) return "";
  json::Value list = json::Value::array();
  for (const auto& s : status) {
    json::Value d = {{"domain", s.domain}, {"ready", s.hasCertificate}};
    if (!s.lastError.empty()) {
      d["error"] = s.lastError;
      // nextAttempt is converted to milliseconds since the epoch and written as RFC 3339 text.
      d["retry_at"] = Time::FromUnixMillis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             s.nextAttempt.time_since_epoch())
                                             .count())
                          .RFC3339();
    }
    list.push_back(std::move(d));
  }
  return json::Write(json::Value{{"certificates", std::move(list)}});
}

// The port of "host:port" ("" when none).
std::string PortOf(const std::string& addr) {
  // The last colon is used, so "[::1]:8443" gives "8443" and "localhost" gives "".
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? "" : addr.substr(colon + 1);
}

}  // namespace ormund::cli

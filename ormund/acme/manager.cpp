/*
 * Keeps a certificate for each configured domain and its www name. Init checks the names, loads
 * usable cached pairs and publishes them to the CertStore; Start runs a background loop that
 * orders or renews each group when due and backs off after failures. obtain drives one ACME order:
 * answer publishes each challenge response (an http-01 token served through HTTPChallenge, or a
 * TLS-ALPN-01 certificate in the store), then the order is finalised with a fresh key, cached on
 * disk and published. Stop sets stop_, which wakes every sleep and also cancels requests in
 * flight, since the client options point at it.
 */
#include "ormund/acme/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ormund/acme/certs.h"
#include "ormund/log/logger.h"

namespace ormund::acme {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Accepts lower-case names of at most 253 characters with no leading dot or hyphen, no trailing
// dot, no "..", and only a-z, 0-9, '-' and '.'; upper case fails, so callers lower-case first.
bool validHostName(const std::string& s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.' || s.front() == '-') return false;
  if (s.find("..") != std::string::npos) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

// A missing file is an error, which callers take to mean no cached entry.
Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Errorf("reading %s: %s", p.string(), std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a private file (0600) whole: a temporary file renamed over the old one.
Error writePrivate(const fs::path& p, std::string_view data) {
  const std::string tmp = p.string() + ".tmp";
  // The mode given to open applies only when the file is created; fchmod also forces 0600 on a
  // temporary file left from before.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("writing %s: %s", tmp, std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried; a partial write advances done and the loop
    // writes the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Errorf("writing %s: %s", tmp, std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before rename, so the new name never points at data not yet on disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Errorf("writing %s: %s", tmp, std::strerror(errno));
  }
  // rename replaces p in one step, so readers see the old contents or the new, never a
  // half-written file.
  if (::rename(tmp.c_str(), p.c_str()) != 0) return Errorf("renaming %s: %s", tmp, std::strerror(errno));
  return Error();
}

// UTC to the second with a Z suffix, for log fields.
std::string rfc3339(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// True when each wanted name appears exactly among the certificate's DNS names; extra names on the
// certificate are allowed.
bool covers(const http::CertifiedKey& k, const std::vector<std::string>& names) {
  auto have = k.DNSNames();
  for (const auto& n : names) {
    if (std::find(have.begin(), have.end(), n) == have.end()) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::vector<std::string>>> DomainNames(const std::vector<std::string>& domains) {
  std::vector<std::vector<std::string>> out;
  for (const auto& d : domains) {
    std::string name = d;
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (!validHostName(name)) return Errorf("invalid domain name %q", d);
    std::vector<std::string> names{name};
    if (name.rfind("www.", 0) != 0) names.push_back("www." + name);
    out.push_back(std::move(names));
  }
  return out;
}

// cert is the certificate published for the group's names, or null until one is loaded or
// obtained.
struct Manager::Group {
  std::vector<std::string> names;  // names[0]: the domain
  std::shared_ptr<const http::CertifiedKey> cert;
  // guarded by mu_ (read by Status):
  std::string lastError;
  Clock::time_point nextAttempt{};
  int failures = 0;

  // Cache files are named after the first name, e.g. "<dir>/example.com.crt" and
  // "<dir>/example.com.key".
  std::string certFile(const std::string& dir) const { return dir + "/" + names[0] + ".crt"; }
  std::string keyFile(const std::string& dir) const { return dir + "/" + names[0] + ".key"; }
};

Manager::Manager(ManagerOptions opts, std::shared_ptr<http::CertStore> store, log::Logger& logger)
    : opts_(std::move(opts)), store_(std::move(store)), logger_(logger) {
  // Pointing cancel at stop_ lets Stop also abort an ACME request under way.
  if (opts_.client.directoryURL.empty()) opts_.client.directoryURL = kDefaultDirectoryURL;
  opts_.client.cancel = &stop_;
}

Manager::~Manager() { Stop(); }

Error Manager::Init() {
  auto groups = DomainNames(opts_.domains);
  if (!groups.ok()) return groups.error();
  std::error_code ec;
  fs::create_directories(opts_.cacheDir, ec);
  if (ec) return Errorf("creating the certificate cache %s: %s", opts_.cacheDir, ec.message());
  ::chmod(opts_.cacheDir.c_str(), 0700);
  for (auto& names : *groups) {
    auto g = std::make_unique<Group>();
    g->names = names;
    // names[1] exists only when DomainNames added a www name, so this lists exactly the added
    // ones.
    if (names.size() > 1) addedWWW_.push_back(names[1]);
    auto chain = readFile(g->certFile(opts_.cacheDir));
    auto key = readFile(g->keyFile(opts_.cacheDir));
    // A cached pair is used only when both files read, parse together, cover every name and have
    // not expired; otherwise cert stays null and run orders one at once.
    if (chain.ok() && key.ok()) {
      auto ck = http::CertifiedKey::FromPEM(*chain, *key);
      if (!ck.ok()) {
        logger_.Warn("Ignoring a cached TLS certificate", {{"domain", names[0]}, {"error", ck.error().Text()}});
      } else if (!covers(**ck, names) || (*ck)->NotAfter() <= Clock::now()) {
        logger_.Info("The cached TLS certificate is expired or does not cover every name; a new one is ordered",
                     {{"domain", names[0]}});
      } else {
        g->cert = *ck;
        for (const auto& n : names) store_->Set(n, g->cert);
        logger_.Info("Loaded the cached TLS certificate",
                     {{"domain", names[0]}, {"not_after", rfc3339(g->cert->NotAfter())}});
      }
    }
    groups_.push_back(std::move(g));
  }
  return Error();
}

void Manager::Start() {
  // A second Start while the thread runs does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Manager::Stop() {
  {
    // stop_ is set under mu_ so a waiter cannot test the flag and then miss the notification.
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string Manager::HTTPChallenge(std::string_view token) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = httpTokens_.find(std::string(token));
  // An unknown token gives "", so an empty answer means nothing to serve.
  return it == httpTokens_.end() ? "" : it->second;
}

// The host is lower-cased like the stored names, so the match ignores case.
bool Manager::IsAddedWWW(std::string_view host) const {
  std::string h(host);
  for (char& c : h) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return std::find(addedWWW_.begin(), addedWWW_.end(), h) != addedWWW_.end();
}

std::vector<DomainStatus> Manager::Status() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<DomainStatus> out;
  for (const auto& g : groups_) {
    DomainStatus s;
    s.domain = g->names[0];
    s.names = g->names;
    auto cert = store_->Own(g->names[0]);
    s.hasCertificate = cert != nullptr;
    if (cert) s.notAfter = cert->NotAfter();
    s.lastError = g->lastError;
    s.nextAttempt = g->nextAttempt;
    out.push_back(std::move(s));
  }
  return out;
}

// Sleeps up to d and wakes early on Stop; returns false when stopping, true when the full time
// passed.
bool Manager::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  return !cv_.wait_for(l, d, [&] { return stop_.load(); });
}

void Manager::run() {
  while (!stop_) {
    auto now = Clock::now();
    auto next = now + std::chrono::hours(1);
    for (auto& gp : groups_) {
      Group& g = *gp;
      if (stop_) return;
      // A group without a certificate is due now; one with a certificate is due renewBefore ahead
      // of its expiry. A failure's nextAttempt can only push this later.
      Clock::time_point due = g.cert ? g.cert->NotAfter() - opts_.renewBefore : now;
      Clock::time_point attemptAt;
      {
        std::lock_guard<std::mutex> l(mu_);
        attemptAt = std::max(due, g.nextAttempt);
      }
      // Not due yet: the earliest due time is remembered so the loop sleeps until then.
      if (now < attemptAt) {
        next = std::min(next, attemptAt);
        continue;
      }
      logger_.Info(g.cert ? "Renewing the TLS certificate" : "Obtaining a TLS certificate", {{"domain", g.names[0]}});
      Error err = obtain(g);
      if (stop_) return;
      now = Clock::now();
      std::lock_guard<std::mutex> l(mu_);
      if (err) {
        ++g.failures;
        auto wait = opts_.retryMin;
        // Exponential backoff: retryMin doubled once per failure after the first, capped at
        // retryMax. With retryMin 60 s and retryMax 3600 s, failures 1, 2, 3 and 4 wait 60, 120,
        // 240 and 480 s.
        for (int i = 1; i < g.failures && wait < opts_.retryMax; ++i) wait *= 2;
        wait = std::min(wait, opts_.retryMax);
        // A Retry-After from the CA longer than the backoff wins, so rate limits are honoured.
        if (const Problem* p = As<Problem>(err); p && p->retryAfter > wait) wait = p->retryAfter;
        g.lastError = err.Text();
        g.nextAttempt = now + wait;
        logger_.Error("Failed to obtain a TLS certificate",
                      {{"domain", g.names[0]}, {"error", err.Text()}, {"attempt", g.failures},
                       {"retry_in_seconds", static_cast<int64_t>(wait.count())}});
      } else {
        g.failures = 0;
        g.lastError.clear();
        // minRenewInterval keeps a new certificate from being ordered again at once, e.g. when
        // renewBefore exceeds its lifetime.
        g.nextAttempt = now + opts_.minRenewInterval;
        logger_.Info("Obtained a TLS certificate", {{"domain", g.names[0]},
                                                    {"serial", g.cert->SerialHex()},
                                                    {"not_after", rfc3339(g.cert->NotAfter())}});
      }
      // The group's next due time, found as above, may shorten this round's sleep.
      next = std::min(next, std::max(g.cert ? g.cert->NotAfter() - opts_.renewBefore : now, g.nextAttempt));
    }
    std::unique_lock<std::mutex> l(mu_);
    // Sleeps until the earliest due time, at most an hour ahead and at least 10 ms, so a due time
    // already past cannot spin the loop.
    cv_.wait_until(l, std::max(next, Clock::now() + std::chrono::milliseconds(10)), [&] { return stop_.load(); });
  }
}

// Made on first use and kept. client_ is set only after every step succeeds, so a failure is
// retried by the next obtain. account.json records the directory and account URL the key belongs
// to.
Error Manager::ensureClient() {
  if (client_) return Error();
  const fs::path keyPath = fs::path(opts_.cacheDir) / "account.key";
  std::shared_ptr<const AccountKey> key;
  if (auto pem = readFile(keyPath); pem.ok()) {
    auto k = AccountKey::FromPEM(*pem);
    if (!k.ok()) return k.error();
    key = *k;
  } else {
    auto k = AccountKey::Generate();
    if (!k.ok()) return k.error();
    key = *k;
    // The new key is saved before registering, so the account the CA creates for it survives a
    // restart.
    if (auto e = writePrivate(keyPath, key->PEM())) return e;
  }
  auto client = std::make_unique<Client>(opts_.client, key);
  std::vector<std::string> contact;
  if (!opts_.email.empty()) contact.push_back("mailto:" + opts_.email);
  auto account = client->Register(contact);
  if (!account.ok()) return account.error();
  std::string record = nlohmann::json{{"directory", opts_.client.directoryURL}, {"account", *account}}.dump() + "\n";
  if (auto e = writePrivate(fs::path(opts_.cacheDir) / "account.json", record)) return e;
  client_ = std::move(client);
  return Error();
}

Error Manager::answer(Client& client, const Authorization& a) {
  const Challenge* chosen = nullptr;
  // The first type in opts_.challenges that the CA offers wins, so that list's order is the
  // preference.
  for (const auto& type : opts_.challenges) {
    for (const auto& c : a.challenges) {
      if (c.type == type) {
        chosen = &c;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return Errorf("acme: no challenge the server can answer was offered for %s", a.identifier);
  auto keyAuth = client.Key().KeyAuthorization(chosen->token);
  if (chosen->type == "tls-alpn-01") {
    auto cert = ChallengeCertificate(a.identifier, keyAuth);
    if (!cert.ok()) return cert.error();
    store_->SetChallenge(a.identifier, *cert);
  } else {
    std::lock_guard<std::mutex> l(mu_);
    // http-01: the key authorization is kept under its token for HTTPChallenge to serve.
    httpTokens_[chosen->token] = keyAuth;
  }
  // Removes the published response on every return path below, success or failure, since it is
  // only needed until validation ends.
  struct Cleanup {
    Manager* m;
    const Challenge* c;
    std::string name;
    ~Cleanup() {
      if (c->type == "tls-alpn-01") {
        m->store_->ClearChallenge(name);
      } else {
        std::lock_guard<std::mutex> l(m->mu_);
        m->httpTokens_.erase(c->token);
      }
    }
  } cleanup{this, chosen, a.identifier};

  if (auto e = client.Accept(chosen->url)) return e;
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  // Polls every 300 ms for up to two minutes: "pending" and "processing" keep waiting, "valid"
  // succeeds, and any other status fails with the CA's error.
  while (Clock::now() < deadline) {
    if (!sleepFor(std::chrono::milliseconds(300))) return Error::New("acme: stopped");
    auto cur = client.GetAuthorization(a.url);
    if (!cur.ok()) return cur.error();
    if (cur->status == "valid") return Error();
    if (cur->status != "pending" && cur->status != "processing") {
      return Errorf("acme: the %s challenge for %s failed: %s", chosen->type, a.identifier,
                    cur->error.empty() ? "status " + cur->status : cur->error);
    }
  }
  return Errorf("acme: the %s challenge for %s was not validated in time", chosen->type, a.identifier);
}

Error Manager::obtain(Group& g) {
  if (auto e = ensureClient()) return e;
  Client& client = *client_;
  // Authorizations are handled in turn; already valid ones are skipped and pending ones answered.
  auto order = client.NewOrder(g.names);
  if (!order.ok()) return order.error();
  for (const auto& url : order->authorizations) {
    auto a = client.GetAuthorization(url);
    if (!a.ok()) return a.error();
    if (a->status == "valid") continue;
    if (a->status != "pending") return Errorf("acme: the authorization for %s is %s", a->identifier, a->status);
    if (auto e = answer(client, *a)) return e;
  }
  // Ready once every authorization is valid.
  auto waitFor = [&](const std::string& want) -> Error {
    // Polls until the order reaches want, failing at once on "invalid" and after two minutes. Each
    // wait is 300 ms, or the CA's Retry-After capped at 10 s.
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (order->status != want) {
      if (order->status == "invalid") {
        return Errorf("acme: the order for %s is invalid: %s", g.names[0], order->error);
      }
      if (Clock::now() >= deadline) return Errorf("acme: the order for %s did not become %s in time", g.names[0], want);
      auto wait = std::chrono::milliseconds(300);
      if (order->retryAfter.count() > 0) {
        wait = std::min<std::chrono::milliseconds>(order->retryAfter, std::chrono::seconds(10));
      }
      if (!sleepFor(wait)) return Error::New("acme: stopped");
      std::string url = order->url;
      auto next = client.GetOrder(url);
      if (!next.ok()) return next.error();
      order = std::move(next);
    }
    return Error();
  };
  // An order still "pending" from creation is fetched again at once, since its authorizations have
  // been answered since.
  if (order->status == "pending") {
    auto refreshed = client.GetOrder(order->url);
    if (!refreshed.ok()) return refreshed.error();
    order = std::move(refreshed);
  }
  if (auto e = waitFor("ready")) return e;

  // Each certificate gets a fresh key, made only once the order is ready.
  auto keyPEM = NewCertificateKey();
  if (!keyPEM.ok()) return keyPEM.error();
  auto csr = NewCSR(*keyPEM, g.names);
  if (!csr.ok()) return csr.error();
  const std::string orderURL = order->url;
  auto finalized = client.Finalize(order->finalizeURL, *csr);
  if (!finalized.ok()) return finalized.error();
  order = std::move(finalized);
  // The finalize reply may omit Location; the earlier order URL is kept so waitFor can poll.
  if (order->url.empty()) order->url = orderURL;
  if (auto e = waitFor("valid")) return e;
  auto chain = client.DownloadCertificate(order->certificateURL);
  if (!chain.ok()) return chain.error();
  auto ck = http::CertifiedKey::FromPEM(*chain, *keyPEM);
  if (!ck.ok()) return ck.error();
  // The chain must parse with the new key and name every group name before anything is stored.
  if (!covers(**ck, g.names)) return Errorf("acme: the certificate for %s does not cover every name", g.names[0]);

  // Key first: a crash between the two writes leaves a pair that fails to load, never a
  // certificate with a stale key that looks fine.
  if (auto e = writePrivate(g.keyFile(opts_.cacheDir), *keyPEM)) return e;
  if (auto e = writePrivate(g.certFile(opts_.cacheDir), *chain)) return e;
  g.cert = *ck;
  // Published for every name only after both files are written.
  for (const auto& n : g.names) store_->Set(n, g.cert);
  return Error();
}

}  // namespace ormund::acme

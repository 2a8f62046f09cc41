// Manager: the certificates of the served domains. Each domain and its "www." form share one
// certificate, obtained over ACME and kept in the cache directory (created 0700; keys and
// certificates written 0600, with the account key and account URL beside them). At start the
// cached certificates go straight into the server's CertStore, so a restart serves at once
// without a new order. A background thread obtains what is missing and renews a certificate
// `renewBefore` ahead of its expiry; a failure is logged, kept for Status(), and retried with
// exponential backoff (never sooner than a Retry-After or rate-limit answer of the CA asked).
// A domain without a certificate never keeps the others from being served.
// Challenges: TLS-ALPN-01 through the store's challenge certificates (answered by the HTTPS
// listener), HTTP-01 through HTTPChallenge (answered by the plain listener), by preference.
// Threads: Start/Stop from the serve command; HTTPChallenge and Status from any thread (behind
// mu_). Every ACME call runs on the manager's own thread, never on an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ormund/acme/client.h"
#include "ormund/http/tls.h"
#include "ormund/util/error.h"

namespace ormund::log {
class Logger;
}

namespace ormund::acme {

// The public CA's production directory: the default of ManagerOptions::client.directoryURL.
inline constexpr const char* kDefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";

struct ManagerOptions {
  std::string cacheDir;
  std::vector<std::string> domains;  // as given on the command line; each gets its "www." form
  ClientOptions client;              // directory URL and CA bundle
  std::string email;                 // account contact, optional
  std::chrono::seconds renewBefore{30 * 24 * 3600};
  // After a renewal, the next one is not tried sooner than this (a renewal window longer than
  // the certificates' lifetime would otherwise renew without pause).
  std::chrono::seconds minRenewInterval{3600};
  std::chrono::seconds retryMin{60};
  std::chrono::seconds retryMax{24 * 3600};
  std::vector<std::string> challenges{"tls-alpn-01", "http-01"};  // tried in this order
};

// The certificate state of one domain, for logs and the health reply.
struct DomainStatus {
  std::string domain;
  std::vector<std::string> names;
  bool hasCertificate = false;
  std::chrono::system_clock::time_point notAfter{};
  std::string lastError;  // "" after a success
  std::chrono::system_clock::time_point nextAttempt{};
};

// The names to serve for domains: each lower-cased domain, then its "www." form unless it starts
// with "www." itself. An error for a name that is no DNS host name (it also names cache files).
Result<std::vector<std::vector<std::string>>> DomainNames(const std::vector<std::string>& domains);

class Manager {
 public:
  Manager(ManagerOptions opts, std::shared_ptr<http::CertStore> store, log::Logger& logger);
  ~Manager();  // Stop()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creates the cache directory and loads the cached certificates into the store.
  Error Init();
  void Start();
  void Stop();

  // The key authorization answering the HTTP-01 token, or "".
  std::string HTTPChallenge(std::string_view token) const;
  std::vector<DomainStatus> Status() const;
  // True when name is an added "www." form (requests for it are redirected to the bare name).
  bool IsAddedWWW(std::string_view host) const;

 private:
  struct Group;
  Error obtain(Group& g);
  Error answer(Client& client, const Authorization& a);
  Error ensureClient();
  bool sleepFor(std::chrono::milliseconds d);  // false when stopped meanwhile
  void run();

  ManagerOptions opts_;
  std::shared_ptr<http::CertStore> store_;
  log::Logger& logger_;
  std::unique_ptr<Client> client_;  // the manager thread's only
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<std::string> addedWWW_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::string> httpTokens_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ormund::acme

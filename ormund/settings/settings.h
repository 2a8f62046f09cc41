// Settings: the host's runtime settings with their defaults (logs, trusted proxy, rate limits, token
// durations, the batch route, scheduled backups, server-side fetches). SettingsHolder shares the
// current settings between threads: readers take a snapshot (a shared_ptr to an immutable
// Settings), an administrator's change replaces it whole.
// Thread-safe: SettingsHolder guards its pointer with a mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ormund/util/mutex.h"

namespace ormund::settings {

struct RateLimitRule {
  // "/api/" (a path prefix), "POST /api/..." (a method and prefix) or "*:create"-style labels.
  std::string label;
  int maxRequests = 0;
  int durationSeconds = 0;
};

struct Settings {
  struct Logs {
    int maxDays = 5;        // retention; 0 turns the request log and the log store off
    int minLevel = 0;       // lowest level stored (debug -4, info 0, warn 4, error 8)
    bool logIP = true;      // "userIP" / "remoteIP" in request log entries
    bool logAuthId = false; // "authId" in request log entries
  } logs;
  struct TrustedProxy {
    std::vector<std::string> headers;  // e.g. "X-Forwarded-For"; empty: use the connection address
    bool useLeftmostIP = false;
  } trustedProxy;
  struct RateLimits {
    bool enabled = false;
    std::vector<RateLimitRule> rules;
  } rateLimits;
  struct Tokens {
    int superuserAuthSeconds = 86400;
    int authSeconds = 604800;
    int fileSeconds = 180;
  } tokens;
  struct Batch {
    bool enabled = false;        // POST /api/batch answers 403 until turned on
    int maxRequests = 50;        // requests in one batch
    int timeoutSeconds = 3;      // the whole batch, checked between its requests
    int64_t maxBodySize = 0;     // bytes of the batch body; 0: 128 MiB
  } batch;
  struct Backups {
    std::string cron;            // "" or a 5-field cron expression (UTC) for automatic backups
    int cronMaxKeep = 3;         // automatic backups kept; older ones are deleted
  } backups;
  // Server-side fetches of the program (the pages of links).
  struct Fetch {
    bool blockPrivateAddresses = false;  // refuse loopback, private, link-local, ... addresses
    int timeoutSeconds = 0;              // overall limit of one fetch; 0: none
  } fetch;
};

class SettingsHolder {
 public:
  SettingsHolder() : current_(std::make_shared<const Settings>()) {}
  std::shared_ptr<const Settings> Get() const {
    ormund::MutexLock l(mu_);
    return current_;
  }
  void Set(Settings s) {
    auto p = std::make_shared<const Settings>(std::move(s));
    ormund::MutexLock l(mu_);
    current_ = std::move(p);
  }

 private:
  mutable ormund::Mutex mu_;
  std::shared_ptr<const Settings> current_ GUARDED_BY(mu_);
};

}  // namespace ormund::settings

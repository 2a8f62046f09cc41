// The steps of the host's request chain, each a Middleware registered on the Router under the id
// beside it (a route may Unbind an id, e.g. a route with its own, larger body limit):
//   CORS ("cors")             cross-origin headers; answers every OPTIONS request with 204
//   RequestLogger ("activityLogger")  one log entry per request, handed to the logger
//   Recover ("panicRecover")  an exception escaping a handler becomes the 500 error reply
//   Authenticate ("loadAuthToken")    "Authorization" token -> ev.auth through a resolver
//   SecurityHeaders ("securityHeaders")
//   RateLimit ("rateLimit")   settings-driven, off by default, superusers exempt
//   BodyLimit ("bodyLimit")   413 for a declared or actual body over the limit
// UseStandardChain registers them all in that order.
// Threads: the middleware are called concurrently; RateLimiter locks its own table; the borrowed
// Logger and SettingsHolder are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ormund/http/router.h"
#include "ormund/log/logger.h"
#include "ormund/settings/settings.h"
#include "ormund/util/mutex.h"
#include "ormund/util/result.h"

namespace ormund::http {

inline constexpr std::string_view kCORSId = "cors";
inline constexpr std::string_view kRequestLoggerId = "activityLogger";
inline constexpr std::string_view kRecoverId = "panicRecover";
inline constexpr std::string_view kAuthenticateId = "loadAuthToken";
inline constexpr std::string_view kSecurityHeadersId = "securityHeaders";
inline constexpr std::string_view kRateLimitId = "rateLimit";
inline constexpr std::string_view kBodyLimitId = "bodyLimit";

// The request flag that keeps a request that ended without error out of the request log.
inline constexpr std::string_view kSkipSuccessActivityLog = "__skipSuccessActivityLogger";

// Resolves the token of the "Authorization" header (without "Bearer ") to an account. An error
// leaves the request anonymous (and is logged at debug level).
using TokenResolver = std::function<Result<AuthInfo>(RequestEvent&, std::string_view token)>;

// The client's address: from the first trusted proxy header present (settings.trustedProxy, its
// leftmost or rightmost valid address), else the connection's address.
std::string RealIP(const RequestEvent& ev, const settings::Settings& settings);

// A request's execution time as the log writes it: milliseconds, the number's shortest text
// ("0.000401", "12.5").
void AppendMillis(std::string& out, std::chrono::nanoseconds d);

// allowedOrigins: "*" admits every origin; otherwise exact origins ("https://example.com").
Middleware CORS(std::vector<std::string> allowedOrigins);
Middleware RequestLogger(log::Logger& logger, const settings::SettingsHolder& settings);
Middleware Recover();
// An empty resolver leaves every request anonymous. logger may be null.
Middleware Authenticate(TokenResolver resolver, log::Logger* logger);
Middleware SecurityHeaders();
Middleware BodyLimit(uint64_t limit);

// Fixed-window request counters per key.
class RateLimiter {
 public:
  // Counts one request for key; false when that makes more than maxRequests in the current
  // window of the given length.
  bool Allow(const std::string& key, int maxRequests, std::chrono::seconds window);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int count = 0;
    std::chrono::seconds length{0};
  };
  ormund::Mutex mu_;
  std::unordered_map<std::string, Window> windows_ GUARDED_BY(mu_);
  uint64_t calls_ GUARDED_BY(mu_) = 0;  // drives the sweep of old windows
};

// The rule of the settings that applies to a request: labels "/prefix" and "METHOD /prefix" match
// by path prefix, the longest prefix wins and a method-specific label beats a plain one. Other
// labels are left to the routes that use them. nullptr when none applies.
const settings::RateLimitRule* FindRateLimitRule(const std::vector<settings::RateLimitRule>& rules,
                                             std::string_view method, std::string_view path);

// Settings-driven rate limiting; a client over the limit gets 429 "Too Many Requests.".
Middleware RateLimit(const settings::SettingsHolder& settings, std::shared_ptr<RateLimiter> limiter);

struct ChainOptions {
  std::vector<std::string> allowedOrigins{"*"};
  log::Logger* logger = nullptr;                   // no request log when null
  const settings::SettingsHolder* settings = nullptr;  // the defaults when null
  TokenResolver tokenResolver;                     // filled by the authentication code
  uint64_t bodyLimit = kDefaultBodyLimit;
};

// Registers the standard chain on the router, in the order above. The logger and settings are
// borrowed and must outlive the router.
void UseStandardChain(Router& router, const ChainOptions& opts);

}  // namespace ormund::http

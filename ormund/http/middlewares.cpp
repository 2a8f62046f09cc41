/*
 * Builds the request-handling steps as Middleware closures that each take the event and the next
 * handler and return an Error. Most steps act and then call next; CORS preflight and the body and
 * rate limits can answer without calling it. The request logger times the rest of the chain and
 * turns its result into one JSON log entry. RateLimit keeps counters in a RateLimiter shared by
 * copies of its closure, and reads settings afresh on each request. Its superuser exemption
 * depends on ev.auth, which Authenticate fills.
 */
#include "ormund/http/middlewares.h"

#include <arpa/inet.h>
#include <execinfo.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <typeinfo>

#include "ormund/http/errors.h"
#include "ormund/http/path.h"
#include "ormund/util/json.h"

namespace ormund::http {

namespace {

// Only spaces and tabs are trimmed.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isIP(std::string_view s) {
  // The 64-byte cap rejects long input before copying. The copy supplies the NUL terminator that
  // inet_pton needs.
  if (s.empty() || s.size() > 64) return false;
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// Appends s as a JSON string, cut to its first max bytes followed by "..." when longer.
void appendCut(std::string& out, std::string_view s, size_t max) {
  // For example, with max 50 a 60-byte value is written as its first 50 bytes plus "...", which is
  // 53 characters inside the JSON string.
  if (s.size() <= max) {
    json::AppendString(out, s);
    return;
  }
  std::string cut(s.substr(0, max));
  cut += "...";
  json::AppendString(out, cut);
}

// The request target with the values of "token" query parameters blanked: file tokens travel in
// the query and must not reach the request log.
std::string redactTokens(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  // The path and the '?' are copied unchanged, and pairs are rejoined in their original order.
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::string_view key = pair.substr(0, pair.find('='));
    // A pair is blanked only when it has an '='. For example "/f?token=abc&thumb=1" becomes
    // "/f?token=&thumb=1", while a bare "token" stays as it is.
    if (key == "token" && key.size() < pair.size()) {
      out += "token=";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// A short trace of the current thread (the recovery point), at most maxBytes.
std::string stackTrace(size_t maxBytes) {
  void* frames[48];
  int n = backtrace(frames, 48);
  std::string out;
  // Frame 0 is this function and is skipped. The symbol strings are freed by the single free call
  // below.
  char** symbols = backtrace_symbols(frames, n);
  if (!symbols) return out;
  for (int i = 1; i < n; ++i) {
    std::string line = symbols[i];
    line += '\n';
    // The first line that would pass maxBytes ends the trace, so the result never exceeds it.
    if (out.size() + line.size() > maxBytes) break;
    out += line;
  }
  std::free(symbols);
  return out;
}

const settings::SettingsHolder& defaultSettings() {
  // A default-constructed holder, shared by every chain built without settings.
  static const settings::SettingsHolder holder;
  return holder;
}

}  // namespace

std::string RealIP(const RequestEvent& ev, const settings::Settings& settings) {
  // Headers are tried in the order configured. A header that is present but holds no valid address
  // falls through to the next.
  for (const std::string& name : settings.trustedProxy.headers) {
    std::string_view v = ev.Header(name);
    if (v.empty()) continue;
    std::vector<std::string_view> ips;
    while (true) {
      size_t comma = v.find(',');
      std::string_view part = trimSpace(v.substr(0, comma));
      if (isIP(part)) ips.push_back(part);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
    if (!ips.empty()) return std::string(settings.trustedProxy.useLeftmostIP ? ips.front() : ips.back());
  }
  return ev.request().remoteIP;
}

Middleware CORS(std::vector<std::string> allowedOrigins) {
  return [origins = std::move(allowedOrigins)](RequestEvent& ev, const Handler& next) -> Error {
    Headers& h = ev.ResponseHeaders();
    // Added even when the request has no Origin, because the response differs by Origin.
    h.Add("Vary", "Origin");
    std::string_view origin = ev.Header("Origin");
    std::string allowed;
    if (!origin.empty()) {
      for (const std::string& o : origins) {
        // The first match in list order wins. With "*" listed, the header is set to "*" rather
        // than echoing the origin.
        if (o == "*" || o == origin) {
          allowed = o;
          break;
        }
      }
    }
    if (!allowed.empty()) h.Set("Access-Control-Allow-Origin", allowed);
    if (ev.Method() != "OPTIONS") return next(ev);
    // Preflight: answered here, the route never runs.
    if (!allowed.empty()) {
      h.Add("Vary", "Access-Control-Request-Method");
      h.Add("Vary", "Access-Control-Request-Headers");
      h.Set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
      std::string_view reqHeaders = ev.Header("Access-Control-Request-Headers");
      if (!reqHeaders.empty()) h.Set("Access-Control-Allow-Headers", reqHeaders);
    }
    // An OPTIONS request whose origin is not allowed still gets 204, just without the allow
    // headers.
    return ev.NoContent(204);
  };
}

void AppendMillis(std::string& out, std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Zero also takes the double path. 1e15 ns is about 11.6 days.
  if (ns <= 0 || ns >= 1'000'000'000'000'000) {
    // A negative or huge figure (not a request's time): the general form.
    json::AppendNumber(out, std::chrono::duration<double, std::milli>(d).count());
    return;
  }
  // Below about eleven days a double of milliseconds is finer than a nanosecond, so the shortest
  // text that reads back as ns / 1e6 is ns written with six decimals, less the trailing zeros.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, ns / 1'000'000);
  out.append(buf, r.ptr);
  int64_t frac = ns % 1'000'000;
  if (frac == 0) return;
  // The fraction is padded to six digits, then trailing zeros are dropped. For example, 401 ns
  // gives "0" plus ".000401", and 12,500,000 ns gives "12" plus ".5".
  char digits[7] = {'.'};
  int n = 6;
  while (frac % 10 == 0) {
    frac /= 10;
    --n;
  }
  for (int i = n; i >= 1; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(digits, static_cast<size_t>(n) + 1);
}

Middleware RequestLogger(log::Logger& logger, const settings::SettingsHolder& settings) {
  // The logger and settings are captured by reference, so they must outlive the middleware.
  return [&logger, &settings](RequestEvent& ev, const Handler& next) -> Error {
    // Timing starts before next, so execTime covers every later step and the handler.
    const auto start = std::chrono::steady_clock::now();
    Error err = next(ev);
    if (!err && ev.Flag(kSkipSuccessActivityLog)) return err;
    auto s = settings.Get();
    // A zero maxDays turns off request logging, but only after the request has already run.
    if (s->logs.maxDays == 0) return err;

    const auto elapsed = std::chrono::steady_clock::now() - start;
    const Request& req = ev.request();
    // If no response was started, 200 is assumed unless an error below supplies its status.
    int status = ev.Started() ? ev.Status() : 200;
    // The error carrying the reply, if any: its message and inner error ("details", null when
    // none); else the text.
    std::string errorText;
    const ApiError* api = nullptr;
    Error inner;
    if (err) {
      // The first error in the Unwrap chain carrying an ApiError supplies the message. The error
      // it wraps becomes "details".
      for (Error e = err; e; e = e.Unwrap()) {
        if (const void* p = e.PayloadIf(typeid(ApiError))) {
          api = static_cast<const ApiError*>(p);
          inner = e.Unwrap();
          if (!ev.Started()) status = api->status;
          break;
        }
      }
      if (!api) {
        errorText = err.Text();
        if (!ev.Started()) status = ToApiError(err).status;
      }
    }
    std::string_view target = req.target;
    std::string redacted;
    if (target.find('?') != std::string_view::npos) {
      redacted = redactTokens(target);
      target = redacted;
    }
    const std::string method = upper(req.method);

    // The data object, written once with its keys in byte order (the text that is stored).
    std::string data;
    // 3003 allows for the 3000-byte url cut plus the "..." suffix.
    data.reserve(256 + std::min<size_t>(target.size(), 3003) + errorText.size());
    // Keys are appended in byte order: auth, authId, details, error, execTime, method, referer,
    // remoteIP, status, type, url, userAgent, userIP. A new key must be placed to keep that order.
    data += "{\"auth\":";
    json::AppendString(data, ev.auth.collectionName);
    if (s->logs.logAuthId) {
      data += ",\"authId\":";
      json::AppendString(data, ev.auth.id);
    }
    if (api) {
      data += ",\"details\":";
      if (inner) json::AppendString(data, inner.Text());
      else data += "null";
      data += ",\"error\":";
      json::AppendString(data, api->message);
    } else if (err) {
      data += ",\"error\":";
      json::AppendString(data, errorText);
    }
    data += ",\"execTime\":";
    AppendMillis(data, elapsed);
    data += ",\"method\":";
    appendCut(data, method, 50);
    data += ",\"referer\":";
    appendCut(data, ev.Header("Referer"), 2000);
    if (s->logs.logIP) {
      data += ",\"remoteIP\":";
      json::AppendString(data, req.remoteIP);
    }
    data += ",\"status\":";
    data += std::to_string(status);
    data += ",\"type\":\"request\",\"url\":";
    appendCut(data, target, 3000);
    data += ",\"userAgent\":";
    appendCut(data, ev.Header("User-Agent"), 2000);
    if (s->logs.logIP) {
      data += ",\"userIP\":";
      // userIP may differ from remoteIP when a trusted proxy header supplies an address.
      json::AppendString(data, RealIP(ev, *s));
    }
    data += '}';

    std::string message = method;
    message += ' ';
    if (target.find('%') == std::string_view::npos) {
      message += target;  // nothing to decode
    } else {
      auto decoded = PathUnescape(target);
      // The message uses the redacted target, percent-decoded. If decoding fails, the raw redacted
      // target is used.
      message += decoded.ok() ? std::string_view(*decoded) : target;
    }
    logger.LogJSON(err ? log::kError : log::kInfo, std::move(message), std::move(data));
    return err;
  };
}

Middleware Recover() {
  return [](RequestEvent& ev, const Handler& next) -> Error {
    std::string what;
    try {
      return next(ev);
    } catch (const std::exception& e) {
      // The type name comes from typeid and is implementation-defined.
      what = std::string(e.what()) + " (" + typeid(e).name() + ")";
    } catch (...) {
      what = "unknown exception";
    }
    std::string text = "[PANIC RECOVER] " + what + "\n";
    // The trace is taken inside the catch handler, so it shows the recovery point rather than the
    // throw point.
    text += stackTrace(2048);
    return NewInternalServerError("", Error::New(std::move(text)));
  };
}

Middleware Authenticate(TokenResolver resolver, log::Logger* logger) {
  return [resolver = std::move(resolver), logger](RequestEvent& ev, const Handler& next) -> Error {
    // An event that already has auth keeps it, and the resolver is not called.
    if (resolver && ev.auth.empty()) {
      std::string_view token = trimSpace(ev.Header("Authorization"));
      // The "Bearer " prefix, space included, is matched case-insensitively. Without it, the whole
      // trimmed header is the token.
      if (token.size() >= 7 && EqualFold(token.substr(0, 7), "Bearer ")) token = trimSpace(token.substr(7));
      if (!token.empty()) {
        auto auth = resolver(ev, token);
        if (auth.ok()) {
          ev.auth = std::move(*auth);
        } else if (logger) {
          logger->Debug("loadAuthToken failure", {{"error", auth.error().Text()}});
        }
      }
    }
    return next(ev);
  };
}

Middleware SecurityHeaders() {
  return [](RequestEvent& ev, const Handler& next) -> Error {
    Headers& h = ev.ResponseHeaders();
    // Set before next runs, so a later step or handler can still replace these values.
    h.Set("X-XSS-Protection", "1; mode=block");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "SAMEORIGIN");
    return next(ev);
  };
}

Middleware BodyLimit(uint64_t limit) {
  return [limit](RequestEvent& ev, const Handler& next) -> Error {
    const auto& cl = ev.request().contentLength;
    // Only a declared Content-Length is checked here; a length equal to the limit passes. The
    // limit is also handed to the event for the body itself.
    if (cl && *cl > limit) return NewRequestEntityTooLargeError("", ErrBodyTooLarge);
    ev.SetBodyLimit(limit);
    return next(ev);
  };
}

bool RateLimiter::Allow(const std::string& key, int maxRequests, std::chrono::seconds window) {
  const auto now = std::chrono::steady_clock::now();
  ormund::MutexLock l(mu_);
  // Every 1024th call sweeps windows that have expired, each measured by its own stored length, so
  // windows of different rules age correctly.
  if (++calls_ % 1024 == 0) {
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (now - it->second.start >= it->second.length) it = windows_.erase(it);
      else ++it;
    }
  }
  Window& w = windows_[key];
  // A new entry (count 0) or an expired window restarts at now.
  if (w.count == 0 || now - w.start >= window) {
    w.start = now;
    w.count = 0;
    w.length = window;
  }
  // Rejected requests are counted too. For example, with maxRequests 3 the fourth and later calls
  // in one window return false until the window restarts.
  ++w.count;
  return w.count <= maxRequests;
}

const settings::RateLimitRule* FindRateLimitRule(const std::vector<settings::RateLimitRule>& rules,
                                             std::string_view method, std::string_view path) {
  const settings::RateLimitRule* best = nullptr;
  size_t bestLen = 0;
  bool bestHasMethod = false;
  for (const auto& r : rules) {
    std::string_view label = r.label;
    bool hasMethod = false;
    if (!label.empty() && label[0] != '/') {
      size_t sp = label.find(' ');
      if (sp == std::string_view::npos) continue;  // a tag label such as "*:create"
      // The method is compared case-sensitively against the label's first word.
      if (label.substr(0, sp) != method) continue;
      label = trimSpace(label.substr(sp + 1));
      hasMethod = true;
      if (label.empty() || label[0] != '/') continue;
    }
    if (label.empty() || path.substr(0, label.size()) != label) continue;
    // A longer prefix wins. On equal length, a method label replaces a plain one. Otherwise the
    // earlier rule is kept. For example, POST /api/collections/x picks "POST /api/collections"
    // over "/api/".
    if (!best || label.size() > bestLen || (label.size() == bestLen && hasMethod && !bestHasMethod)) {
      best = &r;
      bestLen = label.size();
      bestHasMethod = hasMethod;
    }
  }
  return best;
}

Middleware RateLimit(const settings::SettingsHolder& settings, std::shared_ptr<RateLimiter> limiter) {
  return [&settings, limiter = std::move(limiter)](RequestEvent& ev, const Handler& next) -> Error {
    auto s = settings.Get();
    // Settings are read on each request, so changes to them take effect without rebuilding the
    // chain.
    if (!s->rateLimits.enabled || ev.auth.IsSuperuser()) return next(ev);
    const settings::RateLimitRule* rule = FindRateLimitRule(s->rateLimits.rules, ev.Method(), ev.Path());
    if (rule && rule->maxRequests > 0 && rule->durationSeconds > 0) {
      // The rule label is part of the key, so each rule counts a client separately.
      std::string key = rule->label + "|" + RealIP(ev, *s);
      if (!limiter->Allow(key, rule->maxRequests, std::chrono::seconds(rule->durationSeconds))) {
        return NewTooManyRequestsError();
      }
    }
    return next(ev);
  };
}

void UseStandardChain(Router& router, const ChainOptions& opts) {
  const settings::SettingsHolder& settings = opts.settings ? *opts.settings : defaultSettings();
  router.Use(std::string(kCORSId), CORS(opts.allowedOrigins));
  if (opts.logger) router.Use(std::string(kRequestLoggerId), RequestLogger(*opts.logger, settings));
  router.Use(std::string(kRecoverId), Recover());
  router.Use(std::string(kAuthenticateId), Authenticate(opts.tokenResolver, opts.logger));
  router.Use(std::string(kSecurityHeadersId), SecurityHeaders());
  // Each call creates a fresh limiter, so counters are not shared between routers.
  router.Use(std::string(kRateLimitId), RateLimit(settings, std::make_shared<RateLimiter>()));
  router.Use(std::string(kBodyLimitId), BodyLimit(opts.bodyLimit));
}

}  // namespace ormund::http

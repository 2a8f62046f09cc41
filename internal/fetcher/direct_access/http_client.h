// HTTPClient is the direct-access fetcher's HTTP client: plain GETs over libcurl, with the settings
// every fetch shares:
//   - only http and https, on the first request and on every redirect;
//   - redirects (301, 302, 303, 307, 308 with a Location) followed up to a total of 10 requests,
//     each a new GET carrying a Referer (the previous URL without user part and fragment; none
//     from https to http);
//   - no cookies; "Accept-Encoding: gzip" asked for and decoded; no header set by the caller (the
//     client sends Host, its User-Agent and Accept-Encoding only);
//   - https certificates verified (the system's CA bundle, or ClientOptions::CAFile);
//   - connecting gives up after 30 s, a TLS handshake after another 10 s (enforced on its own);
//     TCP keep-alive every 30 s; no overall time limit unless the fetch's policy sets one;
//   - with the policy's guard on, only public unicast addresses are connected to or sent to
//     (checked in the socket-open and pre-request callbacks, on every hop; see fetch_policy.h);
//   - proxies from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper or lower case), loopback never proxied;
//   - connections reused: at most 100 kept idle, each closed after 90 s without use;
//   - the body of a 200 reply is read up to a cap; the body of any other final reply is not read.
// Threads: one client is shared by the whole process (Shared()). All transfers run on the client's
// own event-loop thread, so a slow origin delays nobody else; Get blocks only its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/fetcher/direct_access/fetch_policy.h"
#include "internal/fetcher/direct_access/proxy.h"
#include "ormund/util/error.h"
#include "ormund/util/result.h"
#include "ormund/util/url.h"

namespace fetcher::direct_access {

struct ClientOptions {
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  std::chrono::seconds KeepAlive{30};
  long MaxIdleConns = 100;
  std::chrono::milliseconds IdleConnTimeout{90000};
  int MaxRequests = 10;  // the first request and at most 9 redirects
  std::string UserAgent = "linkpipe/1.0";
  // PEM bundle of the CAs that https origins are verified against; "" for the system's bundle.
  std::string CAFile;
  ProxyConfig Proxy;
};

struct Response {
  long Status = 0;
  std::string Body;     // read only for a final 200 reply
  std::string FinalURL;  // the URL of the last request
};

// The body of a 200 reply exceeded the cap; Get stopped reading.
inline const ormund::Error ErrBodyTooLarge = ormund::Error::New("response body too large");
// The fetch's overall limit (FetchPolicy::Timeout) ran out.
inline const ormund::Error ErrFetchTimedOut = ormund::Error::New("fetch timed out");
// Wrapped by errors that happened while the body of a 200 reply was being read.
inline const ormund::Error ErrReadingBody = ormund::Error::New("reading response body");

class HTTPClient {
 public:
  explicit HTTPClient(ClientOptions opts);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // The process's client, with the default options and the proxy settings of the environment.
  static HTTPClient& Shared();

  // GETs rawURL, following redirects. Returns the final reply's status, and its body when it is
  // 200 (at most maxBody bytes; more fails with ErrBodyTooLarge). Errors: the client's own
  // ("unsupported protocol scheme", connection failures, too many redirects, time-outs...);
  // a failure while a 200 body is read wraps ErrReadingBody. A stop request aborts the transfer.
  // policy: the guard ("refusing to connect to 10.0.0.1: private address") and the overall limit
  // ("fetch timed out after %d ms", also while a 200 body is read).
  ormund::Result<Response> Get(std::string_view rawURL, size_t maxBody, std::stop_token stop = {},
                               const FetchPolicy& policy = {});

  const ClientOptions& options() const { return opts_; }

 private:
  struct Hop;
  class Loop;

  ormund::Error performHop(Hop& hop);

  ClientOptions opts_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace fetcher::direct_access

// ProxyConfig: which proxy, if any, a fetch goes through. Holds the HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY settings (read from the environment once, upper case before lower case) and picks the
// proxy for each request, redirects included, by the rules of ProxyFor. The HTTP client asks it
// for every hop and turns libcurl's own environment lookup off, so these rules are the only ones.
// Threads: a value; ProxyFor only reads it and may be called from any thread. FromEnvironment
// reads the environment, so call it before threads that change the environment start.
#pragma once

#include <string>

#include "ormund/util/url.h"

namespace fetcher::direct_access {

struct ProxyConfig {
  std::string HTTPProxy;   // HTTP_PROXY, else http_proxy
  std::string HTTPSProxy;  // HTTPS_PROXY, else https_proxy
  std::string NoProxy;     // NO_PROXY, else no_proxy

  static ProxyConfig FromEnvironment();
  // The proxy URL for a request to u ("" for a direct connection). NO_PROXY holds comma-separated
  // entries: "*", an IP address, a CIDR range, or a domain ("example.com" or ".example.com",
  // matching its subdomains too), each optionally with ":port". localhost and loopback addresses
  // are always reached directly. A proxy given without a scheme is taken as http://.
  std::string ProxyFor(const ormund::url::URL& u) const;
};

}  // namespace fetcher::direct_access

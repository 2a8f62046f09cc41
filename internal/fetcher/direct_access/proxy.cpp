/*
 * Decides, for each request, whether it goes through a proxy and which one. FromEnvironment reads
 * the three settings once. ProxyFor picks the proxy for the URL's scheme and then asks useProxy,
 * which walks NO_PROXY one entry at a time. Inside that walk, lower and trim normalise each entry,
 * splitHostPort splits off a port, parseIP and cidrContains handle address and range entries, and
 * every other entry is matched as a domain suffix. The helpers keep no state, so ProxyFor reads
 * only the config it is called on.
 */
#include "internal/fetcher/direct_access/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fetcher::direct_access {

using ormund::url::URL;

namespace {

// ASCII only: every other byte, UTF-8 included, passes through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// An empty variable counts as unset, so HTTP_PROXY= falls through to http_proxy.
std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

struct IP {
  int family = 0;  // AF_INET or AF_INET6; 0 when the text is no address
  std::array<unsigned char, 16> bytes{};
};

// A host name or any other text leaves family 0, which every caller treats as not an address.
IP parseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as IPv4.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.family = AF_INET;
    }
  }
  return ip;
}

size_t ipLen(const IP& ip) { return ip.family == AF_INET ? 4 : 16; }

// Family 0 never matches, not even another family 0.
bool sameIP(const IP& a, const IP& b) {
  return a.family == b.family && a.family != 0 &&
         std::memcmp(a.bytes.data(), b.bytes.data(), ipLen(a)) == 0;
}

bool isLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.family == AF_INET6 && std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

// "addr/bits" containing ip.
bool cidrContains(const std::string& cidr, const IP& ip) {
  // Only entries containing '/' reach here. The prefix must be one to three digits, so stoul
  // cannot throw; a prefix over 32 or 128 bits matches nothing.
  size_t slash = cidr.find('/');
  IP net = parseIP(cidr.substr(0, slash));
  if (net.family == 0 || net.family != ip.family) return false;
  const std::string bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  size_t bits = std::stoul(bitsText);
  if (bits > ipLen(ip) * 8) return false;
  for (size_t i = 0; i < bits; ++i) {
    unsigned char mask = 0x80 >> (i % 8);
    if ((net.bytes[i / 8] & mask) != (ip.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port"; an entry without a port (or an IPv6 address written bare)
// is all host.
void splitHostPort(const std::string& entry, std::string& host, std::string& port) {
  host = entry;
  port.clear();
  if (!entry.empty() && entry[0] == '[') {
    size_t close = entry.find(']');
    if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      host = entry.substr(1, close - 1);
      port = entry.substr(close + 2);
    }
    return;
  }
  // A bare IPv6 address such as "::1" has several colons and stays all host.
  if (std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// Whether a request to (host, port) may go through the proxy, given NO_PROXY.
bool useProxy(const std::string& noProxy, const std::string& hostIn, const std::string& port) {
  // false means a direct connection. localhost and loopback are settled before NO_PROXY is read,
  // so no entry can send them to the proxy.
  std::string host = lower(hostIn);
  if (host.empty()) return true;
  if (host == "localhost") return false;
  IP ip = parseIP(host);
  if (ip.family != 0 && isLoopback(ip)) return false;

  size_t start = 0;
  // The <= also visits the text after the last comma; empty entries, from an empty list or from
  // stray commas, are skipped.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = lower(trim(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) {
      // A range matches only a literal IP host; host names are not resolved to test it.
      if (ip.family != 0 && cidrContains(entry, ip)) return false;
      continue;
    }
    std::string phost, pport;
    splitHostPort(entry, phost, pport);
    if (phost.empty()) continue;
    if (IP pip = parseIP(phost); pip.family != 0) {
      if (sameIP(pip, ip) && (pport.empty() || pport == port)) return false;
      continue;
    }
    // "example.com" matches itself and its subdomains; ".example.com" and "*.example.com" only
    // the subdomains.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    // Example: entry "example.com" becomes ".example.com" with matchHost set, so "api.example.com"
    // matches by suffix and "example.com" by equality; entry ".example.com" matches
    // "api.example.com" but not "example.com" itself.
    bool matchHost = phost[0] != '.';
    if (matchHost) phost = "." + phost;
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && (pport.empty() || pport == port)) {
      return false;
    }
  }
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.HTTPProxy = envAny("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = envAny("HTTPS_PROXY", "https_proxy");
  c.NoProxy = envAny("NO_PROXY", "no_proxy");
  return c;
}

// The default port is filled in so that entries like "host:443" match URLs that omit the port; any
// scheme other than http and https gets no proxy.
std::string ProxyConfig::ProxyFor(const URL& u) const {
  std::string proxy;
  std::string port = u.Port();
  if (u.Scheme == "https") {
    proxy = HTTPSProxy;
    if (port.empty()) port = "443";
  } else if (u.Scheme == "http") {
    proxy = HTTPProxy;
    if (port.empty()) port = "80";
  }
  if (proxy.empty() || !useProxy(NoProxy, u.Hostname(), port)) return "";
  auto parsed = ormund::url::Parse(proxy);
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) {
    // "proxy.local:3128" and the like: taken as an http proxy.
    if (auto withScheme = ormund::url::Parse("http://" + proxy); withScheme) {
      return "http://" + proxy;
    }
  }
  return proxy;
}

}  // namespace fetcher::direct_access

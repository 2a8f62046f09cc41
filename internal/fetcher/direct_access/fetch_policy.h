// FetchPolicy: what the host's settings ask of every server-side fetch, read when a fetch starts.
//   - BlockPrivateAddresses (off by default): the fetch guard. Every address the client is about
//     to connect to, and the peer of every connection a request is sent on (a reused one too), of
//     the first request and of every redirect hop, must be a public unicast address; loopback,
//     private, shared (carrier NAT), link-local (cloud metadata included), unique-local,
//     multicast, unspecified and reserved addresses are refused. Checking the connected address,
//     not the name, covers DNS answers that change between a look-up and the connect. A proxy is
//     an address connected to like any other.
//   - Timeout: an overall limit of one fetch, redirects included; zero means none (the default).
// SetPolicySource is called once at start-up (pipeline assembly); CurrentPolicy by each fetch.
// Threads: the source is set before serving and only read afterwards; the source itself must be
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace fetcher::direct_access {

struct FetchPolicy {
  bool BlockPrivateAddresses = false;
  std::chrono::milliseconds Timeout{0};
  // Addresses the guard lets through although they are not public (tests: one loopback origin).
  std::function<bool(std::string_view ip)> Exempt;
};

void SetPolicySource(std::function<FetchPolicy()> source);
// The source's policy, or the defaults when no source is set.
FetchPolicy CurrentPolicy();

// Why the guard refuses an address ("loopback address", "private address", ...), or "" when it
// is a public unicast address. ip is a numeric IPv4 or IPv6 address; text that is not one is
// refused as "not an IP address".
std::string RefusedAddress(std::string_view ip);
// The guard's error text for a connection to ip under policy ("refusing to connect to 10.0.0.1:
// private address"), or "" when the connection may go ahead.
std::string GuardRefusal(const FetchPolicy& policy, const std::string& ip);

}  // namespace fetcher::direct_access

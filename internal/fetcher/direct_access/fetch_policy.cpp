/*
 * Holds the process-wide policy source and decides which numeric addresses the fetch guard
 * refuses. RefusedAddress parses text into bytes and hands them to refusedV4 or refusedV6, which
 * match them against fixed ranges and return the reason; GuardRefusal applies the policy switch
 * and exemption on top and formats the error text. The source is a callback stored under sourceMu
 * and read by CurrentPolicy.
 */
#include "internal/fetcher/direct_access/fetch_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace fetcher::direct_access {

namespace {

std::mutex sourceMu;
std::function<FetchPolicy()> source;  // guarded by sourceMu

struct Range {
  uint32_t net;
  int bits;
  const char* why;
};

// IPv4 ranges that are not public unicast addresses.
constexpr Range kRefusedV4[] = {
    {0x00000000, 8, "unspecified address"},          // 0.0.0.0/8 ("this network"; reaches loopback)
    {0x0A000000, 8, "private address"},              // 10.0.0.0/8
    {0x64400000, 10, "shared address"},              // 100.64.0.0/10 (carrier-grade NAT)
    {0x7F000000, 8, "loopback address"},             // 127.0.0.0/8
    {0xA9FE0000, 16, "link-local address"},          // 169.254.0.0/16 (cloud metadata services)
    {0xAC100000, 12, "private address"},             // 172.16.0.0/12
    {0xC0000000, 24, "reserved address"},            // 192.0.0.0/24 (protocol assignments)
    {0xC0A80000, 16, "private address"},             // 192.168.0.0/16
    {0xC6120000, 15, "reserved address"},            // 198.18.0.0/15 (benchmarking)
    {0xE0000000, 4, "multicast address"},            // 224.0.0.0/4
    {0xF0000000, 4, "reserved address"},             // 240.0.0.0/4 and the broadcast address
};

std::string refusedV4(uint32_t a) {
  for (const Range& r : kRefusedV4) {
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.net) return r.why;
  }
  return "";
}

uint32_t v4At(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

std::string refusedV6(const unsigned char* b) {
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) {
    return b[15] == 1 ? "loopback address" : "unspecified address";
  }
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) addresses, and NAT64
  // (64:ff9b::a.b.c.d), reach the IPv4 address they carry.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) {
    return refusedV4(v4At(b + 12));
  }
  if (b[0] == 0xff) return "multicast address";                      // ff00::/8
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local address";  // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return "site-local address";  // fec0::/10
  if ((b[0] & 0xfe) == 0xfc) return "unique-local address";          // fc00::/7
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return "reserved address";  // 2001:db8::/32
  return "";
}

}  // namespace

void SetPolicySource(std::function<FetchPolicy()> s) {
  std::lock_guard lock(sourceMu);
  source = std::move(s);
}

FetchPolicy CurrentPolicy() {
  // The callback is copied under the lock and called outside it, so a slow source never holds
  // sourceMu.
  std::function<FetchPolicy()> s;
  {
    std::lock_guard lock(sourceMu);
    s = source;
  }
  return s ? s() : FetchPolicy{};
}

std::string RefusedAddress(std::string_view ip) {
  std::string text(ip);
  // Brackets are stripped only when both are present, and a zone suffix is cut, so [fe80::1%eth0]
  // is checked as fe80::1 (link-local).
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // an IPv6 zone
  std::array<unsigned char, 16> b{};
  // IPv4 is tried first; inet_pton writes only the first four bytes then.
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return refusedV4(v4At(b.data()));
  if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return refusedV6(b.data());
  return "not an IP address";
}

std::string GuardRefusal(const FetchPolicy& policy, const std::string& ip) {
  // An exempt address is let through before any parsing, even text that is not an IP address.
  if (!policy.BlockPrivateAddresses || (policy.Exempt && policy.Exempt(ip))) return "";
  std::string why = RefusedAddress(ip);
  return why.empty() ? "" : "refusing to connect to " + ip + ": " + why;
}

}  // namespace fetcher::direct_access

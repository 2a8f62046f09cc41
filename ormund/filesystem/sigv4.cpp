/*
 * Signs S3 requests with AWS Signature Version 4. CanonicalRequest lays out the method, path,
 * sorted query, the lower-cased and trimmed signed headers, and the payload hash. StringToSign
 * hashes that canonical form under the date/region/service scope. SigningKey derives a per-day key
 * by chained HMAC-SHA256, and Signature and SignedHeaders turn these into the Authorization
 * header. Every function is pure and uses OpenSSL for SHA-256 and HMAC, so the same Request and
 * Scope always give the same signature.
 */
#include "ormund/filesystem/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

namespace ormund::filesystem::sigv4 {

namespace {

// Lower-case hex, two digits per byte, high nibble first: the byte 0xAB (171) gives 171 >> 4 = 10
// → 'a' and 171 & 15 = 11 → 'b'.
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Returns the raw HMAC-SHA256 bytes, not hex; SigningKey feeds each result back in as the next
// key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    // A blank only records that a space is owed before the next other character, and never while
    // out is still empty, so "  a \t b  " becomes "a b" with no leading or trailing space.
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The headers that are signed: the request's own plus host, x-amz-date and the payload hash,
// by lower-case name (values of a repeated name joined by ",").
std::map<std::string, std::string> signedHeaderMap(const Request& req, std::string_view amzDate) {
  std::map<std::string, std::string> h;
  for (const auto& [name, value] : req.headers) {
    // Names that differ only in case land in one entry, with their values joined in the order
    // given.
    std::string& v = h[lower(name)];
    if (!v.empty()) v += ',';
    v += trimValue(value);
  }
  // These are set after the request's own headers, so they always win over a same-named header in
  // req.headers.
  h["host"] = trimValue(req.host);
  h["x-amz-date"] = std::string(amzDate);
  h["x-amz-content-sha256"] = req.payloadHash;
  return h;
}

std::string signedHeaderList(const std::map<std::string, std::string>& h) {
  std::string out;
  // std::map iterates in name order, so this list has the same order as the header lines in
  // CanonicalRequest.
  for (const auto& [name, value] : h) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string credentialScope(const Scope& s) {
  // The first 8 characters of amzDate are its day: "20130524T000000Z" in us-east-1 gives
  // "20130524/us-east-1/s3/aws4_request".
  return s.amzDate.substr(0, 8) + "/" + s.region + "/" + s.service + "/aws4_request";
}

}  // namespace

std::string UriEncode(std::string_view s, bool encodeSlash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "a b/c" encodes to "a%20b/c" with encodeSlash false and to "a%20b%2Fc" with it true.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (c == '/' && !encodeSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string HexSha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, true), UriEncode(v, true));
  // Sorting happens after encoding, so pairs are ordered by encoded name, then by encoded value
  // for repeated names.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string CanonicalRequest(const Request& req, std::string_view amzDate) {
  const auto headers = signedHeaderMap(req, amzDate);
  std::string out = req.method;
  out += '\n';
  // An empty path is signed as "/".
  out += req.path.empty() ? "/" : req.path;
  out += '\n';
  out += CanonicalQuery(req.query);
  out += '\n';
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  // The empty line ends the header block before the signed header list.
  out += '\n';
  out += signedHeaderList(headers);
  out += '\n';
  out += req.payloadHash;
  return out;
}

std::string StringToSign(const Scope& scope, std::string_view canonicalRequest) {
  return "AWS4-HMAC-SHA256\n" + scope.amzDate + "\n" + credentialScope(scope) + "\n" + HexSha256(canonicalRequest);
}

std::string SigningKey(const Scope& scope) {
  // The secret is prefixed with "AWS4", and the chain then runs through day, region, service and
  // "aws4_request", so the key changes each day with amzDate.
  std::string k = hmac("AWS4" + scope.secretKey, scope.amzDate.substr(0, 8));
  k = hmac(k, scope.region);
  k = hmac(k, scope.service);
  return hmac(k, "aws4_request");
}

std::string Signature(const Request& req, const Scope& scope) {
  const std::string mac = hmac(SigningKey(scope), StringToSign(scope, CanonicalRequest(req, scope.amzDate)));
  return hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::vector<std::pair<std::string, std::string>> SignedHeaders(const Request& req, const Scope& scope) {
  // signedHeaderMap is built again here; its list matches the one inside CanonicalRequest because
  // both come from the same req and amzDate.
  std::string auth = "AWS4-HMAC-SHA256 Credential=" + scope.accessKey + "/" + credentialScope(scope) +
                     ", SignedHeaders=" + signedHeaderList(signedHeaderMap(req, scope.amzDate)) +
                     ", Signature=" + Signature(req, scope);
  // The caller sends these alongside req.headers; x-amz-date and the payload hash must be exactly
  // the values that were signed.
  return {{"Authorization", std::move(auth)}, {"x-amz-date", scope.amzDate}, {"x-amz-content-sha256", req.payloadHash}};
}

std::string AmzDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives UTC, which matches the trailing Z in the format.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace ormund::filesystem::sigv4

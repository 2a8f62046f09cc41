// Request signing for S3-compatible storage (AWS Signature Version 4, header form): the canonical
// request, the string to sign, the signing key and the Authorization header, from a request
// described by its parts. The caller sends exactly what it signed: the same method, encoded path,
// query and headers. Keys are URI-encoded per segment by UriEncode(key, false).
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormund::filesystem::sigv4 {

// The payload hash of a request whose body is not hashed (only for bodies that are streamed).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string host;    // the Host header as sent ("bucket.s3.example.com", "127.0.0.1:9000")
  std::string path;    // the URI-encoded path as sent ("/bucket/a/b%20c.txt"); "" means "/"
  // Query parameters, not encoded ("uploadId", "x/y"); a parameter without value has "".
  std::vector<std::pair<std::string, std::string>> query;
  // Further headers to sign besides host, x-amz-date and x-amz-content-sha256 (any case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;  // hex SHA-256 of the body, or kUnsignedPayload
};

struct Scope {
  std::string accessKey;
  std::string secretKey;
  std::string region;            // "us-east-1"
  std::string service = "s3";
  std::string amzDate;           // "20130524T000000Z" (UTC)
};

// S3's URI encoding: every byte except A-Z a-z 0-9 - _ . ~ becomes %XX (upper-case hex); "/" is
// kept when encodeSlash is false (object keys in paths).
std::string UriEncode(std::string_view s, bool encodeSlash);
// Lower-case hex SHA-256 of data.
std::string HexSha256(std::string_view data);
// The query string in canonical form: names and values encoded, sorted by name then value.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
// The canonical request: method, path, query, the signed headers (lower-case names, trimmed
// values, sorted), the signed header list and the payload hash, one per line.
std::string CanonicalRequest(const Request& req, std::string_view amzDate);
// "AWS4-HMAC-SHA256\n<date>\n<yyyymmdd>/<region>/<service>/aws4_request\n<hex hash of canonical>".
std::string StringToSign(const Scope& scope, std::string_view canonicalRequest);
// The raw 32-byte signing key of the scope's day, region and service.
std::string SigningKey(const Scope& scope);
// The lower-case hex signature of the request.
std::string Signature(const Request& req, const Scope& scope);
// The headers to send besides the request's own: Authorization, x-amz-date, x-amz-content-sha256.
std::vector<std::pair<std::string, std::string>> SignedHeaders(const Request& req, const Scope& scope);
// The current time in the form of Scope::amzDate.
std::string AmzDateNow();

}  // namespace ormund::filesystem::sigv4

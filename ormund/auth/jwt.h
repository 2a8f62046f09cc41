// Compact signed tokens (JWS, HS256 only): a header {"alg":"HS256","typ":"JWT"}, a JSON claims
// object and an HMAC-SHA256 signature, each base64url-encoded without padding and joined by ".".
// Verification accepts nothing but HS256 (no "none", no other algorithm), compares signatures in
// constant time and requires an "exp" claim in the future.
// Callers: token.h; tests. Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ormund/util/result.h"
#include "ormund/util/time.h"

namespace ormund::auth::jwt {

inline const Error ErrInvalidToken = Error::New("invalid token");
inline const Error ErrTokenExpired = Error::New("token is expired");

// The signed token of claims (an object) under key.
std::string Sign(const nlohmann::json& claims, std::string_view key);

// The claims of a well-formed token without checking its signature (used to find which account,
// and so which key, a token claims to belong to). Errors wrap ErrInvalidToken.
Result<nlohmann::json> ParseUnverified(std::string_view token);

// Checks the header, the signature under key and the "exp" claim against now. Errors wrap
// ErrInvalidToken or ErrTokenExpired.
Error Verify(std::string_view token, std::string_view key, Time now = Time::Now());

// base64url without padding (RFC 4648 section 5).
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace ormund::auth::jwt

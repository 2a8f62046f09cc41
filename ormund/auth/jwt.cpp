/*
 * Encodes, signs and checks HS256 tokens. Sign base64url-encodes the fixed header and the written
 * claims, takes the HMAC of the "header.claims" text and appends the encoded signature. Verify
 * splits the token, lets ParseUnverified check the header's alg and decode the claims, recomputes
 * the HMAC over the signed part and compares it in constant time. It then tests exp and the
 * optional nbf against now. The base64url codec here uses no padding and rejects non-canonical
 * trailing bits.
 */
#include "ormund/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "ormund/util/json.h"

namespace ormund::auth::jwt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// The inverse of kAlphabet. It gives -1 for any other character, including '=' padding and the '+'
// and '/' of standard base64.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Returns the raw SHA-256 digest of n bytes, as HMAC reports its length.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

struct Parts {
  std::string_view header, claims, signature, signedPart;
};

// Exactly two dots are required: "a.b.c" gives header "a", claims "b" and signature "c", while
// "a.b" and "a.b.c.d" fail.
Result<Parts> split(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return Errorf("%w: malformed", ErrInvalidToken);
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return Errorf("%w: malformed", ErrInvalidToken);
  }
  Parts p;
  p.header = token.substr(0, a);
  p.claims = token.substr(a + 1, b - a - 1);
  p.signature = token.substr(b + 1);
  // signedPart is the token text exactly as received, so the HMAC covers those bytes and not a
  // re-encoding of the decoded parts.
  p.signedPart = token.substr(0, b);
  return p;
}

Result<nlohmann::json> decodeObject(std::string_view part) {
  auto raw = Base64URLDecode(part);
  if (!raw.ok()) return Errorf("%w: bad encoding", ErrInvalidToken);
  auto v = json::Parse(*raw);
  if (!v.ok() || !v->is_object()) return Errorf("%w: not a JSON object", ErrInvalidToken);
  return std::move(*v);
}

}  // namespace

std::string Base64URLEncode(std::string_view in) {
  std::string out;
  // Every 3 bytes become 4 characters; a tail of 1 byte gives 2 characters and a tail of 2 bytes
  // gives 3. Example: "ab" is v=0x616200, whose groups 24, 22 and 8 give "YWI".
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view in) {
  // A length that leaves 1 over modulo 4 carries only 6 bits in its last group, too few for a
  // byte, so no encoder produces it.
  if (in.size() % 4 == 1) return Error::New("invalid base64url length");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int d = decodeChar(c);
    if (d < 0) return Error::New("invalid base64url character");
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    // acc is never masked: older bits shift out of the 32-bit value, and since bits stays below 8
    // after each emitted byte, only its low bits are read.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero (a canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Error::New("invalid base64url padding bits");
  return out;
}

std::string Sign(const nlohmann::json& claims, std::string_view key) {
  // The header is fixed text, so every token signed here starts with the same first part; the key
  // affects only the signature.
  std::string token = Base64URLEncode(kHeader);
  token += '.';
  token += Base64URLEncode(json::Write(claims));
  std::string sig = hmacSHA256(key, token);
  token += '.';
  token += Base64URLEncode(sig);
  return token;
}

Result<nlohmann::json> ParseUnverified(std::string_view token) {
  auto parts = split(token);
  if (!parts.ok()) return parts.error();
  auto header = decodeObject(parts->header);
  if (!header.ok()) return header.error();
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return Errorf("%w: unsupported algorithm", ErrInvalidToken);
  }
  return decodeObject(parts->claims);
}

Error Verify(std::string_view token, std::string_view key, Time now) {
  auto parts = split(token);
  if (!parts.ok()) return parts.error();
  // The claims are decoded and alg must be "HS256" before any HMAC is computed.
  auto claims = ParseUnverified(token);
  if (!claims.ok()) return claims.error();
  auto sig = Base64URLDecode(parts->signature);
  if (!sig.ok()) return Errorf("%w: bad signature encoding", ErrInvalidToken);
  std::string want = hmacSHA256(key, parts->signedPart);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both buffers.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return Errorf("%w: signature mismatch", ErrInvalidToken);
  }
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return Errorf("%w: missing exp", ErrInvalidToken);
  double expSeconds = exp->get<double>();
  // exp is in seconds and may be fractional; a token is already expired at exactly exp (now 1000.0
  // against exp 1000). The signature is checked first, so ErrTokenExpired comes only from
  // correctly signed tokens.
  if (static_cast<double>(now.UnixMillis()) / 1000.0 >= expSeconds) return ErrTokenExpired;
  auto nbf = claims->find("nbf");
  // nbf is optional, and a non-numeric nbf is ignored rather than rejected.
  if (nbf != claims->end() && nbf->is_number() &&
      static_cast<double>(now.UnixMillis()) / 1000.0 < nbf->get<double>()) {
    return Errorf("%w: not valid yet", ErrInvalidToken);
  }
  return Error();
}

}  // namespace ormund::auth::jwt

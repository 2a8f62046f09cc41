/*
 * Wraps an OpenSSL P-256 key for ACME, either generated or read from PEM. The constructor builds
 * the public JWK once and keeps the text, so the thumbprint and each JWS that embeds the key use
 * exactly the same bytes. Sign builds the protected header, signs "protected.payload" with ES256
 * through OpenSSL and rewrites OpenSSL's DER signature into the raw form JWS needs. Errors come
 * from the OpenSSL error queue, which sslError reads and empties.
 */
#include "ormund/acme/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "ormund/auth/jwt.h"
#include <nlohmann/json.hpp>

namespace ormund::acme {

using auth::jwt::Base64URLEncode;

namespace {

// Text of the oldest queued OpenSSL error; the queue is then cleared so stale entries do not
// attach to a later failure.
std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The raw 32-byte digest as a byte string, not hex.
std::string sha256(std::string_view s) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// A big number as exactly n bytes, big-endian.
std::string fixedBytes(const BIGNUM* bn, int n) {
  // BN_bn2binpad pads on the left with zero bytes, so a 31-byte value becomes 32 bytes with a
  // leading 0x00, as fixed-width JWK coordinates and JWS signatures require.
  std::string out(static_cast<size_t>(n), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// A JSON string (the URLs and nonce come from the CA).
std::string quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace

// Members are in lexicographic order with no whitespace, the canonical form that the RFC 7638
// thumbprint hashes.
AccountKey::AccountKey(evp_pkey_st* k) : key_(k) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  jwk_ = R"({"crv":"P-256","kty":"EC","x":")" + Base64URLEncode(fixedBytes(x, 32)) + R"(","y":")" +
         Base64URLEncode(fixedBytes(y, 32)) + R"("})";
  BN_free(x);
  BN_free(y);
}

AccountKey::~AccountKey() { EVP_PKEY_free(key_); }

Result<std::shared_ptr<const AccountKey>> AccountKey::Generate() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return Error::New("acme: generating the account key: " + sslError());
  return std::shared_ptr<const AccountKey>(new AccountKey(k));
}

Result<std::shared_ptr<const AccountKey>> AccountKey::FromPEM(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) return Error::New("acme: reading the account key: " + sslError());
  char group[64] = {0};
  size_t len = 0;
  // Only EC keys on prime256v1, OpenSSL's name for P-256, are accepted, since Sign produces ES256
  // and the JWK names P-256.
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group) != "prime256v1") {
    EVP_PKEY_free(k);
    // The failed checks may leave OpenSSL errors queued; clearing them keeps later sslError text
    // accurate.
    ERR_clear_error();
    return Error::New("acme: the account key is not an ECDSA P-256 key");
  }
  return std::shared_ptr<const AccountKey>(new AccountKey(k));
}

std::string AccountKey::PEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no password: the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string AccountKey::JWK() const { return jwk_; }

// Hashes the stored JWK text itself, so the thumbprint matches the key the CA saw in newAccount.
std::string AccountKey::Thumbprint() const { return Base64URLEncode(sha256(jwk_)); }

std::string AccountKey::KeyAuthorization(std::string_view token) const {
  return std::string(token) + "." + Thumbprint();
}

Result<std::string> AccountKey::Sign(std::string_view url, std::string_view nonce, std::string_view kid,
                                     std::string_view payload) const {
  std::string prot = R"({"alg":"ES256",)";
  if (kid.empty()) {
    prot += R"("jwk":)" + jwk_ + ",";
  } else {
    prot += R"("kid":)" + quote(kid) + ",";
  }
  // Nonce and URL come from the CA, so quote escapes them as JSON strings.
  prot += R"("nonce":)" + quote(nonce) + R"(,"url":)" + quote(url) + "}";
  const std::string p64 = Base64URLEncode(prot);
  const std::string b64 = Base64URLEncode(payload);
  const std::string input = p64 + "." + b64;

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t sigLen = 0;
  std::string der;
  // The first call, with a null buffer, learns the largest signature size; the second signs. DER
  // ECDSA signatures vary in length, so der is shrunk to the size actually written.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    der.resize(sigLen);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &sigLen,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    der.resize(sigLen);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::New("acme: signing a request: " + sslError());
  // JWS wants r || s, 32 bytes each, not the DER form OpenSSL gives.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return Error::New("acme: signing a request: " + sslError());
  // Padding keeps a short r or s in place, so the raw signature is always 64 bytes.
  std::string raw = fixedBytes(ECDSA_SIG_get0_r(sig), 32) + fixedBytes(ECDSA_SIG_get0_s(sig), 32);
  ECDSA_SIG_free(sig);
  // Three base64url string members; a POST-as-GET payload stays the empty string.
  return R"({"protected":")" + p64 + R"(","payload":")" + b64 + R"(","signature":")" + Base64URLEncode(raw) +
         R"("})";
}

}  // namespace ormund::acme

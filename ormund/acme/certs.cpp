/*
 * Makes, with OpenSSL, the keys and signed objects used for ACME. NewCertificateKey returns a new
 * P-256 private key as PEM, which NewCSR reads back to sign a DER request that carries every given
 * name as a subject alternative name. ChallengeCertificate makes a key of its own and a
 * self-signed certificate whose acmeIdentifier extension holds the SHA-256 of the key
 * authorization. sslFail turns OpenSSL failures into errors.
 */
#include "ormund/acme/certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace ormund::acme {

namespace {

// Takes the earliest queued OpenSSL error and clears the rest, so leftovers from this failure do
// not leak into a later message.
Error sslFail(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error::New("acme: " + what + ": " + buf);
}

// "DNS:a,DNS:b"
std::string sanList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // A comma goes before every entry but the first, which is the list form X509V3_EXT_conf_nid
    // parses for subjectAltName.
    if (!out.empty()) out += ",";
    out += "DNS:" + n;
  }
  return out;
}

}  // namespace

Result<std::string> NewCertificateKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return sslFail("generating a certificate key");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

Result<std::string> NewCSR(std::string_view keyPEM, const std::vector<std::string>& names) {
  if (names.empty()) return Error::New("acme: a CSR needs at least one name");
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) return sslFail("reading the certificate key");
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, 0);
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  // The common name is only the first name; all names, the first one included, go into the SAN
  // extension below.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()),
                             -1, -1, 0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sanList(names).c_str());
  Result<std::string> out = Error::New("acme: building the CSR");
  if (san) {
    sk_X509_EXTENSION_push(exts, san);
    X509_REQ_add_extensions(req, exts);
    X509_REQ_set_pubkey(req, key);
    if (X509_REQ_sign(req, key, EVP_sha256()) > 0) {
      // The first call, with nullptr, only measures the length and the second one writes. i2d
      // advances p, so a separate pointer is used rather than der.data().
      int n = i2d_X509_REQ(req, nullptr);
      std::string der(static_cast<size_t>(n), '\0');
      unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509_REQ(req, &p);
      out = std::move(der);
    } else {
      out = sslFail("signing the CSR");
    }
  } else {
    out = sslFail("the CSR's names");
  }
  // This cleanup is shared by all three outcomes; popping the stack frees san along with it.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return out;
}

Result<std::shared_ptr<const http::CertifiedKey>> ChallengeCertificate(const std::string& name,
                                                                       std::string_view keyAuthorization) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return sslFail("generating a challenge key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive when it is encoded as an ASN.1 INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from one hour before now, so a verifier whose clock is slightly behind still accepts it,
  // until seven days after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  // Self-signed: the issuer is the subject, and the same key signs below.
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);

  bool ok = true;
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str())) {
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  } else {
    ok = false;
  }
  // id-pe-acmeIdentifier: the extension's value is the DER OCTET STRING of the digest.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(), digest);
  // 0x04 is the OCTET STRING tag and the next byte is the length, 32, followed by the digest.
  unsigned char der[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
  std::copy(digest, digest + SHA256_DIGEST_LENGTH, der + 2);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, der, sizeof der);
  // The 1 passed above marks the extension critical.
  X509_EXTENSION* ext = oid ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value) : nullptr;
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  } else {
    ok = false;
  }
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);
  // If either extension failed, signing is skipped and cert and key are freed before the error
  // returns.
  if (!ok || X509_sign(cert, key, EVP_sha256()) <= 0) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return sslFail("building the challenge certificate");
  }
  // On this path cert and key are not freed; both are passed to Adopt.
  return http::CertifiedKey::Adopt(cert, nullptr, key);
}

}  // namespace ormund::acme

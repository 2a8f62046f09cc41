// TLS for the HTTP server: certificates (CertifiedKey), the store that picks one per server name
// (CertStore, swapped in place when a renewal lands) and the server context over it (TLSConfig:
// TLS 1.2 at least, 1.3 preferred, forward-secret AEAD suites only, ALPN "http/1.1" and
// "acme-tls/1").
// A handshake that offers "acme-tls/1" for a name with a pending challenge certificate gets that
// certificate and ALPN "acme-tls/1" (the connection then only completes the handshake); any other
// gets the name's certificate, or the default one, or fails with "unrecognized_name".
// Threads: CertStore and TLSConfig are shared by every connection; the store's maps are behind one
// reader-writer lock, so Set/Clear may run while handshakes read them.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ormund/util/error.h"
#include "ormund/util/result.h"

struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace ormund::http {

// A certificate chain (leaf first) with the leaf's private key. Immutable once made.
class CertifiedKey {
 public:
  // Parses PEM text: one or more certificates, leaf first, and a private key (PKCS#8, SEC1 or
  // PKCS#1). Fails when a part is missing or the key does not match the leaf.
  static Result<std::shared_ptr<const CertifiedKey>> FromPEM(std::string_view chainPEM, std::string_view keyPEM);
  // Takes ownership of the references passed in (leaf and key up-referenced by the caller).
  static std::shared_ptr<const CertifiedKey> Adopt(x509_st* leaf, stack_st_X509* chain, evp_pkey_st* key);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  std::vector<std::string> DNSNames() const;  // the leaf's subjectAltName DNS entries
  std::string SerialHex() const;

  x509_st* leaf() const { return leaf_; }
  stack_st_X509* chain() const { return chain_; }  // intermediates, may be null
  evp_pkey_st* key() const { return key_; }

 private:
  CertifiedKey() = default;
  x509_st* leaf_ = nullptr;
  stack_st_X509* chain_ = nullptr;
  evp_pkey_st* key_ = nullptr;
};

// Which certificate answers which server name. Names compare case-insensitively.
class CertStore {
 public:
  using Key = std::shared_ptr<const CertifiedKey>;

  void Set(const std::string& name, Key key);
  void SetDefault(Key key);  // for names without their own (and handshakes without SNI)
  Key Get(const std::string& name) const;  // the name's own, else the default, else null
  Key Own(const std::string& name) const;  // the name's own only
  // The RFC 8737 certificate answering a TLS-ALPN-01 challenge for name.
  void SetChallenge(const std::string& name, Key key);
  void ClearChallenge(const std::string& name);
  Key Challenge(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Key> byName_;      // guarded by mu_
  std::unordered_map<std::string, Key> challenges_;  // guarded by mu_
  Key default_;                                      // guarded by mu_
};

// The server-side TLS context over a store. Opaque outside ormund/http.
class TLSConfig {
 public:
  static Result<std::shared_ptr<TLSConfig>> New(std::shared_ptr<CertStore> store);
  ~TLSConfig();
  CertStore& Store() const { return *store_; }

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  TLSConfig() = default;
  std::shared_ptr<CertStore> store_;
  std::unique_ptr<Impl> impl_;
};

// The ALPN protocol of challenge handshakes.
inline constexpr std::string_view kACMETLSProtocol = "acme-tls/1";

}  // namespace ormund::http

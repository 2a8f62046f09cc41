// AccountKey: the ACME account's ECDSA P-256 key and the JSON Web Signatures (ES256, flattened
// JSON serialisation) that every ACME request carries. Also the key's JWK thumbprint, which
// key authorizations of challenges are made from.
// Threads: immutable once made; safe to share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ormund/util/result.h"

struct evp_pkey_st;

namespace ormund::acme {

class AccountKey {
 public:
  static Result<std::shared_ptr<const AccountKey>> Generate();
  static Result<std::shared_ptr<const AccountKey>> FromPEM(std::string_view pem);
  ~AccountKey();
  AccountKey(const AccountKey&) = delete;
  AccountKey& operator=(const AccountKey&) = delete;

  std::string PEM() const;  // PKCS#8
  // {"crv":"P-256","kty":"EC","x":...,"y":...}: members in the order the thumbprint needs.
  std::string JWK() const;
  std::string Thumbprint() const;  // base64url SHA-256 of JWK()
  // token + "." + Thumbprint()
  std::string KeyAuthorization(std::string_view token) const;

  // A flattened JWS over payload ("" for POST-as-GET). kid empty: the JWK is embedded (new
  // accounts); else the account URL is named.
  Result<std::string> Sign(std::string_view url, std::string_view nonce, std::string_view kid,
                           std::string_view payload) const;

 private:
  explicit AccountKey(evp_pkey_st* k);
  evp_pkey_st* key_;
  std::string jwk_;
};

}  // namespace ormund::acme

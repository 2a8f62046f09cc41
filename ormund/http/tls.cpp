/*
 * Builds the server TLS context and chooses a certificate for each handshake from a CertStore.
 * onClientHello reads the server name and the offered ALPN protocols straight from the client
 * hello, prefers a pending challenge certificate when "acme-tls/1" is offered, and marks such
 * handshakes through SSL ex data; onALPN later reads that mark to choose "acme-tls/1" or
 * "http/1.1". CertifiedKey owns the OpenSSL certificate, chain and key objects and frees them when
 * destroyed. CertStore keeps its maps under one shared_mutex, and TLSConfig::New registers both
 * callbacks on a fresh context.
 */
#include "ormund/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "ormund/http/detail/tls_context.h"

namespace ormund::http {

namespace {

// Lowercases ASCII only and strips trailing dots, so "Example.COM." becomes "example.com". Store
// keys are normalised this way, so lookups must use the same form.
std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Reports only the oldest queued error and discards the rest, so a later failure does not report a
// stale message.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Gives a zero time_point when the field is missing or unparsable. timegm reads the broken-down
// time as UTC.
std::chrono::system_clock::time_point asnTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Marks a handshake that is answering a TLS-ALPN-01 challenge (set from the client hello).
int acmeIndex() {
  // The static local is initialised once, even across threads. Every call returns the same index,
  // so both callbacks agree on the slot.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}
// Only its address is used: any non-null ex data value marks a challenge handshake.
char kACMEMark;

// The server name and whether "acme-tls/1" is offered, read from the raw client hello (the
// certificate has to be chosen knowing both, before either the SNI or the ALPN callback runs).
void readHello(SSL* ssl, std::string& name, bool& acme) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  // The server_name body is a 2-byte list length, a 1-byte name type, a 2-byte name length, then
  // the name. Only the first entry is read. For "a.io" the bytes are 00 07 00 00 04 a.io, so n=4
  // and the check needs 9 <= len.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 5) {
    size_t list = (size_t(p[0]) << 8) | p[1];
    if (list + 2 <= len && p[2] == TLSEXT_NAMETYPE_host_name) {
      size_t n = (size_t(p[3]) << 8) | p[4];
      if (n + 5 <= len) name = lowerName(std::string_view(reinterpret_cast<const char*>(p + 5), n));
    }
  }
  // The ALPN body is a 2-byte list length followed by entries, each a 1-byte length and its bytes.
  // end is clamped to len, so an overstated list length cannot read past the extension, and an
  // entry that would overrun end stops the scan.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1 &&
      len > 2) {
    size_t list = (size_t(p[0]) << 8) | p[1];
    size_t end = std::min(len, list + 2);
    for (size_t i = 2; i < end;) {
      size_t n = p[i];
      if (i + 1 + n > end) break;
      if (std::string_view(reinterpret_cast<const char*>(p + i + 1), n) == kACMETLSProtocol) acme = true;
      i += 1 + n;
    }
  }
}

int onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* store = static_cast<CertStore*>(arg);
  std::string name;
  bool acme = false;
  readHello(ssl, name, acme);
  CertStore::Key key;
  // Without SNI the name is empty, so only Get("") runs, which falls back to the default
  // certificate.
  if (acme && !name.empty()) {
    key = store->Challenge(name);
    // The mark must be set here because the ALPN callback runs later in this same handshake and
    // has no other way to know a challenge certificate was chosen.
    if (key) SSL_set_ex_data(ssl, acmeIndex(), &kACMEMark);
  }
  if (!key) key = store->Get(name);
  if (!key) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The final argument 1 lets this certificate and key replace any already set on the connection.
  // A failure here is answered with internal_error.
  if (SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->chain(), 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) {
  // Both strings are in wire format with a length prefix, so want[0] + 1 is the full size: 9 for
  // http/1.1 and 11 for acme-tls/1.
  static const unsigned char kHTTP[] = "\x08http/1.1";
  static const unsigned char kACME[] = "\x0a" "acme-tls/1";
  const bool acme = SSL_get_ex_data(ssl, acmeIndex()) != nullptr;
  const unsigned char* want = acme ? kACME : kHTTP;
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, want, want[0] + 1, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // A client speaking neither: no ALPN, plain HTTP/1.1 is assumed.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// p and n describe the chosen protocol, and n is 0 when no ALPN was agreed, so a connection
// without ALPN yields false.
bool NegotiatedACME(void* sslp) {
  auto* ssl = static_cast<SSL*>(sslp);
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return n == kACMETLSProtocol.size() && std::string_view(reinterpret_cast<const char*>(p), n) == kACMETLSProtocol;
}

// ---- CertifiedKey ------------------------------------------------------------------------------

Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::FromPEM(std::string_view chainPEM, std::string_view keyPEM) {
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (!leaf) {
    BIO_free(cb);
    ERR_clear_error();
    return Error::New("tls: no certificate in the PEM text");
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  while (X509* c = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(chain, c);
  ERR_clear_error();  // the end of the text
  BIO_free(cb);

  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // Adopting before the key checks means the destructor frees leaf and chain on both error
  // returns. The destructor skips a null key.
  auto owned = Adopt(leaf, chain, key);
  if (!key) {
    ERR_clear_error();
    return Error::New("tls: no private key in the PEM text");
  }
  if (X509_check_private_key(leaf, key) != 1) {
    ERR_clear_error();
    return Error::New("tls: the private key does not match the certificate");
  }
  return owned;
}

std::shared_ptr<const CertifiedKey> CertifiedKey::Adopt(x509_st* leaf, stack_st_X509* chain, evp_pkey_st* key) {
  // The constructor is private, so make_shared cannot reach it and new is used instead.
  std::shared_ptr<CertifiedKey> k(new CertifiedKey());
  k->leaf_ = leaf;
  k->chain_ = chain;
  k->key_ = key;
  return k;
}

CertifiedKey::~CertifiedKey() {
  if (leaf_) X509_free(leaf_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
  if (key_) EVP_PKEY_free(key_);
}

std::chrono::system_clock::time_point CertifiedKey::NotBefore() const { return asnTime(X509_get0_notBefore(leaf_)); }
std::chrono::system_clock::time_point CertifiedKey::NotAfter() const { return asnTime(X509_get0_notAfter(leaf_)); }

std::vector<std::string> CertifiedKey::DNSNames() const {
  std::vector<std::string> out;
  // The decoded GENERAL_NAMES belongs to the caller and is freed below. IP and email entries are
  // skipped.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf_, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const auto* s = g->d.dNSName;
    out.push_back(lowerName(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                             static_cast<size_t>(ASN1_STRING_length(s)))));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CertifiedKey::SerialHex() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf_), nullptr);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn);
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// ---- CertStore ---------------------------------------------------------------------------------

void CertStore::Set(const std::string& name, Key key) {
  std::unique_lock l(mu_);
  byName_[lowerName(name)] = std::move(key);
}
void CertStore::SetDefault(Key key) {
  std::unique_lock l(mu_);
  default_ = std::move(key);
}
CertStore::Key CertStore::Get(const std::string& name) const {
  std::shared_lock l(mu_);
  // Unlike Set and Own, Get and Challenge use the name as given, so callers must pass it already
  // in lowerName form, as onClientHello does.
  if (auto it = byName_.find(name); it != byName_.end()) return it->second;
  return default_;
}
CertStore::Key CertStore::Own(const std::string& name) const {
  std::shared_lock l(mu_);
  auto it = byName_.find(lowerName(name));
  return it == byName_.end() ? nullptr : it->second;
}
void CertStore::SetChallenge(const std::string& name, Key key) {
  std::unique_lock l(mu_);
  challenges_[lowerName(name)] = std::move(key);
}
void CertStore::ClearChallenge(const std::string& name) {
  std::unique_lock l(mu_);
  challenges_.erase(lowerName(name));
}
CertStore::Key CertStore::Challenge(const std::string& name) const {
  std::shared_lock l(mu_);
  auto it = challenges_.find(name);
  return it == challenges_.end() ? nullptr : it->second;
}

// ---- TLSConfig ---------------------------------------------------------------------------------

Result<std::shared_ptr<TLSConfig>> TLSConfig::New(std::shared_ptr<CertStore> store) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Error::New("tls: creating the context: " + opensslError());
  // The error text is read before the context is freed, and the context is freed on every failure
  // after creation.
  auto fail = [&](const char* what) -> Error {
    Error e = Error::New(std::string("tls: ") + what + ": " + opensslError());
    SSL_CTX_free(ctx);
    return e;
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  // TLS 1.2: forward-secret AEAD suites only (TLS 1.3's own suites all are).
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return fail("setting the cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return fail("setting the key exchange groups");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("ormund"), 6);
  // The callback keeps a raw pointer to the store. The TLSConfig holds store_, so the store lives
  // as long as the context does.
  SSL_CTX_set_client_hello_cb(ctx, &onClientHello, store.get());
  SSL_CTX_set_alpn_select_cb(ctx, &onALPN, nullptr);
  // Registers the ex data index while the context is being set up, not during the first handshake.
  acmeIndex();

  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->store_ = std::move(store);
  cfg->impl_ = std::make_unique<Impl>(boost::asio::ssl::context(ctx));  // takes ctx over
  return cfg;
}

TLSConfig::~TLSConfig() = default;

}  // namespace ormund::http

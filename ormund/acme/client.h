// Client: the ACME protocol (RFC 8555) over libcurl, blocking: directory, nonces, account,
// orders, authorizations and challenges, finalisation and the certificate download. Every POST is
// signed with the account key; a "badNonce" refusal is retried with the fresh nonce the CA sent.
// A problem document from the CA becomes an error with a Problem payload (its type, detail, HTTP
// status and the Retry-After the CA asked for), so callers can honour rate limits.
// Threads: one client belongs to one thread (the certificate manager's); its calls block, so it
// must never be used on an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ormund/acme/key.h"
#include "ormund/util/result.h"

namespace ormund::acme {

struct ClientOptions {
  std::string directoryURL;  // e.g. the public CA's production directory
  std::string caBundle;      // PEM file to verify the CA's server with; "" for the system's
  std::string userAgent = "ormund-acme/1";
  std::chrono::seconds timeout{30};  // per HTTP request
  const std::atomic<bool>* cancel = nullptr;  // when it turns true, a request under way is abandoned
};

// A problem document (RFC 7807) the CA answered with.
struct Problem {
  std::string type;  // "urn:ietf:params:acme:error:rateLimited", ...
  std::string detail;
  long status = 0;
  std::chrono::seconds retryAfter{0};  // 0 when the CA named no time
  bool RateLimited() const { return type == "urn:ietf:params:acme:error:rateLimited"; }
};

struct Challenge {
  std::string type;  // "http-01", "tls-alpn-01", "dns-01"
  std::string url;
  std::string token;
  std::string status;
};

struct Authorization {
  std::string url;
  std::string identifier;  // the DNS name
  std::string status;      // "pending", "valid", "invalid", ...
  std::vector<Challenge> challenges;
  std::string error;  // the failed challenge's problem detail, when invalid
};

struct Order {
  std::string url;
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> authorizations;
  std::string finalizeURL;
  std::string certificateURL;
  std::string error;
  std::chrono::seconds retryAfter{0};
};

class Client {
 public:
  Client(ClientOptions opts, std::shared_ptr<const AccountKey> key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const AccountKey& Key() const;

  // Finds or creates the account of the key (terms of service agreed); contact: "mailto:..." URLs.
  // Returns the account URL.
  Result<std::string> Register(const std::vector<std::string>& contact);
  Result<Order> NewOrder(const std::vector<std::string>& names);
  Result<Order> GetOrder(const std::string& url);
  Result<Authorization> GetAuthorization(const std::string& url);
  // Tells the CA the challenge is ready to be validated.
  Error Accept(const std::string& challengeURL);
  Result<Order> Finalize(const std::string& finalizeURL, const std::string& csrDER);
  // The PEM chain, leaf first.
  Result<std::string> DownloadCertificate(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ormund::acme

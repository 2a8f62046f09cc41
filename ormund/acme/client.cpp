/*
 * Speaks ACME to one CA over a single reused libcurl handle. Every public Client method goes
 * through Impl::post, which loads the directory once and takes a nonce, either left from the last
 * reply or fetched by a HEAD to newNonce. It then has the AccountKey sign the request and sends
 * it, and Impl::send keeps each Replay-Nonce for the next request. Replies with status 400 or more
 * become errors carrying a Problem payload built by Impl::problem. Register stores the account URL
 * as kid, which later requests name instead of embedding the key.
 */
#include "ormund/acme/client.h"

#include <curl/curl.h>

#include <map>
#include <nlohmann/json.hpp>

#include "ormund/auth/jwt.h"

namespace ormund::acme {

using json = nlohmann::json;

namespace {

// One HTTP response as the callbacks collect it; status stays 0 until send reads the response code
// after a completed transfer.
struct HTTPReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-cased names, the last value
};

// ASCII-only lower-casing, used on header names so lookups such as "replay-nonce" match whatever
// case the CA sends.
std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

// libcurl write callback: appends each chunk to the HTTPReply given as WRITEDATA. Returning 0,
// less than the chunk size, makes libcurl abort with a write error, so a body that would pass 1
// MiB (1 << 20 = 1048576 bytes) fails the request instead of growing.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<HTTPReply*>(ud);
  if (r->body.size() + size * n > 1 << 20) return 0;  // nothing a CA sends is this large
  r->body.append(p, size * n);
  return size * n;
}

// libcurl header callback, called once per line, the status line and the closing blank line
// included. Example: "Retry-After:  120\r\n" is stored as "retry-after" → "120", the name
// lower-cased and the value trimmed of spaces, tabs and line ends.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<HTTPReply*>(ud);
  std::string line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) r->headers.clear();  // a new response (after 100 Continue)
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    r->headers[lower(line.substr(0, colon))] = value;
  }
  return size * n;
}

// libcurl aborts the transfer when this returns non-zero, so setting the shared cancel flag ends a
// request that is still running.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(ud);
  return cancel && cancel->load() ? 1 : 0;
}

// Seconds until the CA wants a retry, either delta-seconds or an HTTP date; 0 when the header is
// absent, empty, unparsable or in the past. Example: "120" gives 120 s; a date one minute ahead
// gives about 60 s.
std::chrono::seconds retryAfter(const HTTPReply& r) {
  auto it = r.headers.find("retry-after");
  if (it == r.headers.end() || it->second.empty()) return std::chrono::seconds(0);
  const std::string& v = it->second;
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // At most nine digits are parsed, so stoll cannot overflow: "12345678901" reads as 123456789.
    return std::chrono::seconds(std::stoll(v.substr(0, 9)));
  }
  time_t when = curl_getdate(v.c_str(), nullptr);
  if (when <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(std::max<time_t>(0, when - std::time(nullptr)));
}

// A string member, or "" when the key is absent or not a string, so a malformed reply never throws
// here.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A short text for a problem object inside an order or challenge: "detail (type)", or "" when it
// is not an object.
std::string problemText(const json& j) {
  if (!j.is_object()) return "";
  std::string out = str(j, "detail");
  std::string type = str(j, "type");
  if (!type.empty()) out += " (" + type + ")";
  return out;
}

}  // namespace

// The three directory URLs stay empty until directory() succeeds; nonce holds the latest
// Replay-Nonce and is cleared once spent; kid is the account URL that Register sets.
struct Client::Impl {
  ClientOptions opts;
  std::shared_ptr<const AccountKey> key;
  CURL* curl = nullptr;
  std::string newNonceURL, newAccountURL, newOrderURL;
  std::string nonce;
  std::string kid;

  // Performs one blocking request on the shared handle. The reset drops every option of the
  // previous request, so each call sets all it needs again. A transport failure becomes an error,
  // using libcurl's detailed text when errbuf was filled; any HTTP status, error codes included,
  // returns a reply for the caller to judge.
  Result<HTTPReply> send(const std::string& method, const std::string& url, const std::string& body) {
    HTTPReply r;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, opts.userAgent.c_str());
    // opts.timeout is in seconds and libcurl wants milliseconds: 30 s becomes 30000.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count() * 1000));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    if (!opts.caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, opts.caBundle.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    if (opts.cancel) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, opts.cancel);
    }
    curl_slist* headers = nullptr;
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      headers = curl_slist_append(headers, "Content-Type: application/jose+json");
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      return Errorf("acme: %s %s: %s", method, url, errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // Error replies may carry a fresh nonce too; keeping it lets post retry a badNonce refusal
    // without another HEAD.
    if (auto it = r.headers.find("replay-nonce"); it != r.headers.end()) nonce = it->second;
    return r;
  }

  // Example: status 429 with type rateLimited and Retry-After 3600 gives "acme: creating an order:
  // status 429: <detail> (urn:ietf:params:acme:error:rateLimited), retry after 3600s", and callers
  // read the same facts through As<Problem>.
  Error problem(const std::string& what, const HTTPReply& r) {
    Problem p;
    p.status = r.status;
    p.retryAfter = retryAfter(r);
    // Parsing without exceptions: a body that is not JSON gives a discarded value, and the text
    // then holds the status alone.
    json j = json::parse(r.body, nullptr, false);
    if (j.is_object()) {
      p.type = str(j, "type");
      p.detail = str(j, "detail");
    }
    std::string text = "acme: " + what + ": status " + std::to_string(r.status);
    if (!p.detail.empty()) text += ": " + p.detail;
    if (!p.type.empty()) text += " (" + p.type + ")";
    if (p.retryAfter.count() > 0) text += ", retry after " + std::to_string(p.retryAfter.count()) + "s";
    return Error::WithPayload(text, std::move(p));
  }

  // Fetches the directory once; a non-empty newOrderURL marks it loaded, so later calls return at
  // once. An empty Error means success.
  Error directory() {
    if (!newOrderURL.empty()) return Error();
    auto r = send("GET", opts.directoryURL, "");
    if (!r.ok()) return r.error();
    if (r->status != 200) return problem("reading the directory " + opts.directoryURL, *r);
    json j = json::parse(r->body, nullptr, false);
    if (!j.is_object()) return Errorf("acme: the directory %s is not a JSON object", opts.directoryURL);
    newNonceURL = str(j, "newNonce");
    newAccountURL = str(j, "newAccount");
    newOrderURL = str(j, "newOrder");
    if (newNonceURL.empty() || newAccountURL.empty() || newOrderURL.empty()) {
      // Cleared so the next call fetches again instead of treating a partial directory as loaded.
      newOrderURL.clear();
      return Errorf("acme: the directory %s lacks newNonce, newAccount or newOrder", opts.directoryURL);
    }
    return Error();
  }

  // A signed POST (payload "" for POST-as-GET); retried on badNonce.
  Result<HTTPReply> post(const std::string& what, const std::string& url, const std::string& payload,
                         bool embedKey = false) {
    // The directory supplies newNonceURL, so it must be loaded before the first nonce can be
    // fetched.
    if (auto e = directory()) return e;
    for (int attempt = 0;; ++attempt) {
      if (nonce.empty()) {
        auto r = send("HEAD", newNonceURL, "");
        if (!r.ok()) return r.error();
        if (nonce.empty()) return Errorf("acme: %s: the CA gave no nonce", what);
      }
      // With embedKey the kid passed is empty, which makes Sign embed the JWK; newAccount needs
      // this because no account URL exists yet.
      auto signedBody = key->Sign(url, nonce, embedKey ? "" : kid, payload);
      if (!signedBody.ok()) return signedBody.error();
      // A nonce is single-use, so it is dropped before sending; send replaces it with the reply's
      // Replay-Nonce, if any.
      nonce.clear();
      auto r = send("POST", url, *signedBody);
      if (!r.ok()) return r.error();
      if (r->status < 400) return r;
      Error e = problem(what, *r);
      const Problem* p = As<Problem>(e);
      // badNonce is retried after attempts 0 to 4, so at most six signed sends; any other problem,
      // or a sixth badNonce, is returned.
      if (p && p->type == "urn:ietf:params:acme:error:badNonce" && attempt < 5) continue;
      return e;
    }
  }

  // A body that is not a JSON object gives an Order with only url and retryAfter set and an empty
  // status.
  static Order parseOrder(const std::string& url, const HTTPReply& r) {
    Order o;
    o.url = url;
    o.retryAfter = retryAfter(r);
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return o;
    o.status = str(j, "status");
    o.finalizeURL = str(j, "finalize");
    o.certificateURL = str(j, "certificate");
    if (auto it = j.find("authorizations"); it != j.end() && it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
      }
    }
    if (auto it = j.find("error"); it != j.end()) o.error = problemText(*it);
    return o;
  }
};

Client::Client(ClientOptions opts, std::shared_ptr<const AccountKey> key) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->key = std::move(key);
  impl_->curl = curl_easy_init();
}

Client::~Client() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

const AccountKey& Client::Key() const { return *impl_->key; }

// Asks newAccount with the JWK embedded; the Location header is the account URL, kept as kid so
// later requests name the account instead of the key.
Result<std::string> Client::Register(const std::vector<std::string>& contact) {
  json payload = {{"termsOfServiceAgreed", true}};
  if (!contact.empty()) payload["contact"] = contact;
  if (auto e = impl_->directory()) return e;
  auto r = impl_->post("registering the account", impl_->newAccountURL, payload.dump(), true);
  if (!r.ok()) return r.error();
  auto it = r->headers.find("location");
  if (it == r->headers.end() || it->second.empty()) return Error::New("acme: the new account has no location");
  impl_->kid = it->second;
  return impl_->kid;
}

Result<Order> Client::NewOrder(const std::vector<std::string>& names) {
  json ids = json::array();
  for (const auto& n : names) ids.push_back({{"type", "dns"}, {"value", n}});
  if (auto e = impl_->directory()) return e;
  auto r = impl_->post("creating an order", impl_->newOrderURL, json{{"identifiers", ids}}.dump());
  if (!r.ok()) return r.error();
  auto it = r->headers.find("location");
  // The Location header is the order URL that GetOrder later polls; the body carries the status
  // and authorization URLs.
  if (it == r->headers.end()) return Error::New("acme: the new order has no location");
  return Impl::parseOrder(it->second, *r);
}

Result<Order> Client::GetOrder(const std::string& url) {
  // Payload "" makes this a POST-as-GET, the signed read ACME uses.
  auto r = impl_->post("reading the order", url, "");
  if (!r.ok()) return r.error();
  return Impl::parseOrder(url, *r);
}

Result<Authorization> Client::GetAuthorization(const std::string& url) {
  auto r = impl_->post("reading an authorization", url, "");
  if (!r.ok()) return r.error();
  json j = json::parse(r->body, nullptr, false);
  if (!j.is_object()) return Errorf("acme: the authorization %s is not a JSON object", url);
  Authorization a;
  a.url = url;
  a.status = str(j, "status");
  if (auto it = j.find("identifier"); it != j.end() && it->is_object()) a.identifier = str(*it, "value");
  if (auto it = j.find("challenges"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      a.challenges.push_back({str(c, "type"), str(c, "url"), str(c, "token"), str(c, "status")});
      // Only the first challenge error found is kept.
      if (auto e = c.find("error"); e != c.end() && a.error.empty()) a.error = problemText(*e);
    }
  }
  return a;
}

Error Client::Accept(const std::string& challengeURL) {
  // Payload "{}" signs an empty object, which asks the CA to validate; "" would only read the
  // challenge.
  auto r = impl_->post("answering a challenge", challengeURL, "{}");
  return r.ok() ? Error() : r.error();
}

Result<Order> Client::Finalize(const std::string& finalizeURL, const std::string& csrDER) {
  json payload = {{"csr", auth::jwt::Base64URLEncode(csrDER)}};
  auto r = impl_->post("finalizing the order", finalizeURL, payload.dump());
  if (!r.ok()) return r.error();
  std::string url;
  // The finalize reply may lack a Location, leaving url empty; the caller keeps the order URL it
  // had.
  if (auto it = r->headers.find("location"); it != r->headers.end()) url = it->second;
  return Impl::parseOrder(url, *r);
}

Result<std::string> Client::DownloadCertificate(const std::string& url) {
  auto r = impl_->post("downloading the certificate", url, "");
  if (!r.ok()) return r.error();
  // Only a PEM certificate marker is checked; parsing the chain is left to the caller.
  if (r->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error::New("acme: the certificate download holds no PEM certificate");
  }
  return r->body;
}

}  // namespace ormund::acme

// S3Client: signed requests to one bucket of an S3-compatible server, over libcurl. It addresses
// the bucket path-style (http://host/bucket/key) or virtual-host-style (http://bucket.host/key),
// signs every attempt (sigv4.h), applies the time-outs, retries idempotent requests after a
// connection error or a 5xx reply (a bounded number of times, with a growing pause), and turns
// error replies into errors that carry S3's code and message (never the credentials).
// Threads: one client is shared by the storage; transfers run on the client's own thread over one
// libcurl multi handle (whose connection cache they share), and Do waits for its transfer by
// suspending the calling fiber (or blocking a plain thread), so a slow server holds no I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::filesystem {

struct S3Options {
  std::string endpoint;  // "https://s3.example.com" or "http://127.0.0.1:9000" (scheme, host, port)
  std::string bucket;
  std::string region = "us-east-1";
  bool pathStyle = false;  // path-style addressing instead of virtual-host-style
  std::string accessKey;
  std::string secretKey;  // used for signing only; never logged or put in an error
  std::chrono::milliseconds connectTimeout{10000};
  // A request fails when it moves fewer than 1 byte a second for this long, or takes longer than
  // requestTimeout in all.
  std::chrono::seconds stallTimeout{30};
  std::chrono::seconds requestTimeout{300};
  int maxAttempts = 3;  // of an idempotent request
  std::chrono::milliseconds retryPause{200};  // before the second attempt; doubled each time
  // Test-only: "HOST:PORT:ADDRESS" entries for libcurl's resolver (CURLOPT_RESOLVE), so that a
  // virtual-host name of the bucket reaches a local server.
  std::vector<std::string> resolve;
};

// Returned (wrapped) for a reply with another status than expected; carries the reply.
struct S3ErrorReply {
  long status = 0;
  std::string code;     // from the XML body ("NoSuchKey", "AccessDenied"), "" when none
  std::string message;  // likewise
};

class S3Client {
 public:
  struct Request {
    std::string method;
    std::string key;  // "" for a request to the bucket itself
    std::vector<std::pair<std::string, std::string>> query;    // not encoded
    std::vector<std::pair<std::string, std::string>> headers;  // signed ones
    std::vector<std::pair<std::string, std::string>> unsignedHeaders;  // Range
    std::string_view body;  // borrowed until Do returns
    bool idempotent = true;  // may be sent again after a connection error or a 5xx reply
    bool noBody = false;     // HEAD: no reply body expected
    // The reply body of a 2xx reply goes here piece by piece instead of into Response::body. Runs
    // on the client's thread; a returned error aborts the transfer. Set only on a request that is
    // not retried once a piece has been handed on (the client stops retrying after the first).
    std::function<Error(std::string_view)> sink;
  };
  struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string body;
    std::string Header(std::string_view lowerName) const;
  };

  // Fails for an endpoint that is not an http(s) URL or options without bucket or keys.
  static Result<std::unique_ptr<S3Client>> New(S3Options opts);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Sends req and returns the reply, whatever its status; errors are connection failures and
  // time-outs ("s3: PUT a/b: <reason>"), after the allowed retries.
  Result<Response> Do(const Request& req);
  // The error of a reply that is not what the caller expected: "s3: <METHOD> <key>: <status>
  // <Code>: <Message>", with an S3ErrorReply payload.
  static Error ReplyError(const Request& req, const Response& resp);

  const S3Options& options() const { return opts_; }

 private:
  class Loop;
  struct Transfer;
  explicit S3Client(S3Options opts);
  Result<Response> attempt(const Request& req, bool* handedOn);

  S3Options opts_;
  std::string scheme_, host_;  // of the endpoint: "http", "127.0.0.1:9000"
  std::unique_ptr<Loop> loop_;
};

// The text of the first <tag>...</tag> in xml, entities decoded; "" when there is none.
std::string XmlText(std::string_view xml, std::string_view tag);
// The texts of every <tag>...</tag> in xml, entities decoded, in order.
std::vector<std::string> XmlTexts(std::string_view xml, std::string_view tag);
// Text with &, <, >, " and ' written as XML entities.
std::string XmlEscape(std::string_view text);

}  // namespace ormund::filesystem

// RequestEvent: one request as handlers and middleware see it, and the reply they build.
//   - the request: method, paths, query, headers, the connection's address, path values from the
//     route pattern, and the body (read on demand, within the body limit);
//   - the auth slot (filled by the authentication step), request flags and free-form values;
//   - the reply: status, headers and body. Only the first status counts: once a reply function
//     has started the reply, later attempts to set another status are ignored (their body bytes
//     are still appended, as on a real connection).
// The server sends the reply after the chain returns; a file reply is streamed from disk then. A
// streamed reply (StartStream) is sent as the handler writes it instead.
// Callers: the router and every handler. Thread-safe: no; a RequestEvent belongs to the one fiber
// running its chain (Cancelled() may be observed from any thread).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ormund/http/headers.h"
#include "ormund/http/picker.h"
#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::http {

// Default limit of a request body: 32 MiB.
inline constexpr uint64_t kDefaultBodyLimit = 33554432;

// The request as received.
struct Request {
  std::string method;    // as sent by the client ("GET", "POST", ...)
  std::string target;    // the request target: raw path and query ("/a%20b?x=1")
  std::string rawPath;   // the path, still escaped
  std::string path;      // the path, percent-decoded
  std::string rawQuery;  // after "?", still escaped
  int version = 11;      // 10 or 11
  Headers headers;
  std::string remoteIP;  // the connection's peer address
  int remotePort = 0;
  // The declared Content-Length, when there is one.
  std::optional<uint64_t> contentLength;
  bool chunked = false;  // Transfer-Encoding: chunked
};

// Source of the request body; the server gives one per request, tests may give their own.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole remaining body into out. More than limit bytes fails with ErrBodyTooLarge.
  virtual Error Read(std::string& out, uint64_t limit) = 0;
};

// The account the authentication step resolved; empty for anonymous requests.
struct AuthInfo {
  std::string collectionName;  // "_superusers", "users", ...
  std::string id;              // the account's record id
  bool empty() const { return collectionName.empty() && id.empty(); }
  bool IsSuperuser() const { return collectionName == "_superusers"; }
};

// An open file whose bytes a reply streams; closed when the last reference goes.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The reply as built so far. The server writes: the status line, headers, `body`, then for each
// segment its `prefix` followed by `length` bytes of `file` from `offset`, then `trailer`.
struct Reply {
  struct Segment {
    std::string prefix;
    int64_t offset = 0;
    int64_t length = 0;
  };
  int status = 0;  // 0: not started
  Headers headers;
  std::string body;
  std::shared_ptr<FileHandle> file;
  std::vector<Segment> segments;
  std::string trailer;
  // Total bytes of the body part as described above.
  uint64_t BodySize() const;
};

// Where a streamed reply goes; the server gives one per request, tests may give their own.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Sends the status line and the headers of reply, without Content-Length: the body ends when
  // the connection closes.
  virtual Error Open(const Reply& reply) = 0;
  // Sends bytes, waiting until they are written (the fiber is suspended meanwhile). An error
  // once the client has gone or a write took longer than the write time-out.
  virtual Error Write(std::string_view bytes) = 0;
};

class RequestEvent {
 public:
  // body may be null (a request without body); cancelled may be null (never cancelled).
  explicit RequestEvent(Request req, std::shared_ptr<BodySource> body = nullptr,
                        const std::atomic<bool>* cancelled = nullptr, std::shared_ptr<ReplyStream> stream = nullptr);
  ~RequestEvent();
  RequestEvent(const RequestEvent&) = delete;
  RequestEvent& operator=(const RequestEvent&) = delete;

  // ---- request
  const Request& request() const { return req_; }
  const std::string& Method() const { return req_.method; }
  bool IsHead() const { return req_.method == "HEAD"; }
  const std::string& Path() const { return req_.path; }
  std::string_view Header(std::string_view name) const { return req_.headers.Get(name); }

  // The value of a path wildcard ({name} or {name...}) of the matched pattern, decoded; "" when
  // the pattern has none of that name.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of a query parameter, decoded ("" when missing or undecodable).
  std::string QueryValue(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  // ---- body
  // The limit that ReadBody enforces (kDefaultBodyLimit unless a step changed it).
  uint64_t BodyLimit() const { return bodyLimit_; }
  void SetBodyLimit(uint64_t limit) { bodyLimit_ = limit; }
  // The whole body (read once, then kept). A declared or actual size over the limit gives the
  // 413 error reply "Request entity too large."; a broken connection gives its error.
  Result<std::string> ReadBody();

  // ---- auth, flags and values
  AuthInfo auth;
  void SetFlag(std::string_view name, bool on);
  bool Flag(std::string_view name) const;
  // Free-form values that steps hand to later steps (the authenticated record, ...).
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;

  // True once the server is shutting down; long-running handlers should return early.
  bool Cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_relaxed); }

  // ---- reply
  Headers& ResponseHeaders() { return reply_.headers; }
  bool Started() const { return reply_.status != 0; }
  int Status() const { return reply_.status; }

  // The JSON reply: "Content-Type: application/json" unless set, the status (first wins), then the
  // JSON text followed by "\n". For a 2xx status with a non-empty `fields` query parameter the
  // text is reparsed and picked first (keys then come out in byte order); a picking error is
  // returned after the status has been sent, so that reply ends without a body.
  Error JSON(int status, std::string_view jsonText, PickMode mode = PickMode::kValue);
  Error JSONValue(int status, const nlohmann::json& value, PickMode mode = PickMode::kValue);
  // Raw bytes with the given content type (kept if already set).
  Error Blob(int status, std::string_view contentType, std::string bytes);
  // "text/plain; charset=utf-8" text.
  Error String(int status, std::string text);
  // The status without body.
  Error NoContent(int status);
  // "Location: url" and the status, no body.
  Error Redirect(int status, std::string_view url);

  // Low-level: starts the reply with status (ignored when already started).
  void WriteStatus(int status);
  // Starts the reply (if not yet) and appends bytes to the body.
  void WriteBody(int status, std::string bytes);
  // Starts the reply (if not yet) and sets a streamed file body.
  void WriteFile(int status, std::shared_ptr<FileHandle> file, std::vector<Reply::Segment> segments,
                 std::string trailer);

  // ---- streamed reply (server-sent events and the like)
  // Sends the status and the headers set so far at once; the body then goes out piece by piece
  // through StreamWrite, and the connection closes when the handler returns. Fails when the reply
  // has already started or the request came without a stream.
  Error StartStream(int status);
  Error StreamWrite(std::string_view bytes);
  bool Streaming() const { return streaming_; }

  Reply& reply() { return reply_; }
  const Reply& reply() const { return reply_; }

 private:
  void parseQuery() const;

  Request req_;
  std::shared_ptr<BodySource> bodySource_;
  const std::atomic<bool>* cancelled_;
  std::shared_ptr<ReplyStream> stream_;
  bool streaming_ = false;
  uint64_t bodyLimit_ = kDefaultBodyLimit;
  std::optional<std::string> body_;  // once read
  Error bodyErr_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  mutable bool queryParsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;
  std::map<std::string, bool, std::less<>> flags_;
  std::map<std::string, std::any, std::less<>> values_;
  Reply reply_;
};

}  // namespace ormund::http

/*
 * Implements RequestEvent's request lookups and reply builders, along with FileHandle's closing
 * and Reply::BodySize. Request data is produced lazily: the query string is split and decoded on
 * the first lookup, and the body is read once from the BodySource and cached together with any
 * error. Every reply function goes through WriteStatus, which keeps only the first status, and
 * WriteBody, which appends. JSON may rewrite its text through PickFields when a fields parameter
 * is present. A streamed reply bypasses reply_.body and sends through the ReplyStream as
 * StartStream and StreamWrite are called.
 */
#include "ormund/http/request_event.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ormund/http/errors.h"
#include "ormund/http/path.h"
#include "ormund/util/json.h"

namespace ormund::http {

FileHandle::~FileHandle() {
  // A negative descriptor means there is nothing to close; copying is deleted, so exactly one
  // handle closes each descriptor.
  if (fd_ >= 0) ::close(fd_);
}

uint64_t Reply::BodySize() const {
  // Follows the server's write order. Example: a 10-byte body, one segment with a 4-byte prefix
  // and length 100, and a 2-byte trailer give 116.
  uint64_t n = body.size() + trailer.size();
  for (const auto& s : segments) n += s.prefix.size() + static_cast<uint64_t>(s.length);
  return n;
}

RequestEvent::RequestEvent(Request req, std::shared_ptr<BodySource> body,
                           const std::atomic<bool>* cancelled, std::shared_ptr<ReplyStream> stream)
    : req_(std::move(req)), bodySource_(std::move(body)), cancelled_(cancelled), stream_(std::move(stream)) {
  // A reply carries about half a dozen headers (content type, the chain's security and CORS ones).
  reply_.headers.Reserve(8);
}

Error RequestEvent::StartStream(int status) {
  // Any earlier status, even one set by WriteStatus alone, blocks streaming. This is checked
  // before checking whether a stream exists.
  if (Started()) return Error::New("http: the reply has already started");
  if (!stream_) return Error::New("http: this request cannot stream its reply");
  // The status is stored before Open so that Open sees it in reply_; streaming_ is set even when
  // Open fails.
  reply_.status = status;
  streaming_ = true;
  return stream_->Open(reply_);
}

Error RequestEvent::StreamWrite(std::string_view bytes) {
  if (!streaming_) return Error::New("http: the reply is not streamed");
  return stream_->Write(bytes);
}

RequestEvent::~RequestEvent() = default;

std::string RequestEvent::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

// Setting a name again replaces its value in place, so each name holds at most one value.
void RequestEvent::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

void RequestEvent::parseQuery() const {
  if (queryParsed_) return;
  // The flag is set first and the members are mutable, so const lookups parse at most once per
  // event.
  queryParsed_ = true;
  std::string_view q = req_.rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // When there is no "&", substr takes the rest and q becomes empty, which ends the loop. Empty
    // parts such as in "a=1&&b=2" are skipped.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    // A part without "=" gets an empty value. Example: "a=1+2&b=%zz&x" yields a="1 2" and x="",
    // while b is dropped.
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key.ok() || !val.ok()) continue;  // an undecodable pair is left out
    query_.emplace_back(std::move(*key), std::move(*val));
  }
}

std::string RequestEvent::QueryValue(std::string_view name) const {
  parseQuery();
  for (const auto& [k, v] : query_) {
    // The first occurrence wins; duplicates remain in order for QueryValues.
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> RequestEvent::QueryValues(std::string_view name) const {
  parseQuery();
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool RequestEvent::HasQuery(std::string_view name) const {
  parseQuery();
  for (const auto& kv : query_) {
    if (kv.first == name) return true;
  }
  return false;
}

Result<std::string> RequestEvent::ReadBody() {
  // A cached body or error is returned, so the source is read at most once.
  if (body_) return *body_;
  if (bodyErr_) return bodyErr_;
  // A declared Content-Length over the limit fails before any byte is read, e.g. 40 MiB against
  // the 32 MiB default gives 413.
  if (req_.contentLength && *req_.contentLength > bodyLimit_) {
    bodyErr_ = NewRequestEntityTooLargeError("", ErrBodyTooLarge);
    return bodyErr_;
  }
  std::string out;
  if (bodySource_) {
    if (Error err = bodySource_->Read(out, bodyLimit_)) {
      // The source's ErrBodyTooLarge is wrapped as the 413 error; other errors, such as a broken
      // connection, are kept unchanged.
      bodyErr_ = Is(err, ErrBodyTooLarge) ? NewRequestEntityTooLargeError("", err) : err;
      return bodyErr_;
    }
  }
  body_ = std::move(out);
  return *body_;
}

void RequestEvent::SetFlag(std::string_view name, bool on) {
  auto it = flags_.find(name);
  // The transparent comparator lets string_view look up the key directly; a string is only built
  // when the name is new.
  if (it == flags_.end()) flags_.emplace(std::string(name), on);
  else it->second = on;
}

bool RequestEvent::Flag(std::string_view name) const {
  auto it = flags_.find(name);
  // A flag that was never set reads as false.
  return it != flags_.end() && it->second;
}

void RequestEvent::Set(std::string key, std::any value) {
  values_.insert_or_assign(std::move(key), std::move(value));
}

const std::any* RequestEvent::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void RequestEvent::WriteStatus(int status) {
  // Status 0 means not started, so only the first status sticks.
  if (reply_.status == 0) reply_.status = status;
}

void RequestEvent::WriteBody(int status, std::string bytes) {
  WriteStatus(status);
  // Later writes are appended even when their status is ignored, so two WriteBody calls
  // concatenate.
  if (reply_.body.empty()) reply_.body = std::move(bytes);
  else reply_.body += bytes;
}

void RequestEvent::WriteFile(int status, std::shared_ptr<FileHandle> file,
                             std::vector<Reply::Segment> segments, std::string trailer) {
  // Any earlier file, segments and trailer are replaced. The body is kept and goes out before the
  // segments.
  WriteStatus(status);
  reply_.file = std::move(file);
  reply_.segments = std::move(segments);
  reply_.trailer = std::move(trailer);
}

Error RequestEvent::JSON(int status, std::string_view jsonText, PickMode mode) {
  // Content-Type is only set when absent, so a handler may preset another.
  if (!reply_.headers.Has("Content-Type")) reply_.headers.Set("Content-Type", "application/json");
  WriteStatus(status);
  // Only 2xx replies are picked; with "?fields=id", a 404 error body still goes out whole.
  if (status >= 200 && status < 300) {
    std::string fields = QueryValue("fields");
    if (!fields.empty()) {
      auto picked = PickFields(jsonText, fields, mode);
      if (!picked.ok()) return picked.error();
      std::string out = std::move(*picked);
      out += '\n';
      WriteBody(status, std::move(out));
      return {};
    }
  }
  std::string out;
  // The reserve leaves room for the trailing newline, so the append does not reallocate.
  out.reserve(jsonText.size() + 1);
  out.append(jsonText);
  out += '\n';
  WriteBody(status, std::move(out));
  return {};
}

Error RequestEvent::JSONValue(int status, const nlohmann::json& value, PickMode mode) {
  return JSON(status, json::Write(value), mode);
}

Error RequestEvent::Blob(int status, std::string_view contentType, std::string bytes) {
  if (!reply_.headers.Has("Content-Type")) reply_.headers.Set("Content-Type", contentType);
  WriteBody(status, std::move(bytes));
  return {};
}

Error RequestEvent::String(int status, std::string text) {
  return Blob(status, "text/plain; charset=utf-8", std::move(text));
}

Error RequestEvent::NoContent(int status) {
  // NoContent only sets the status; any body written earlier is left in place.
  WriteStatus(status);
  return {};
}

Error RequestEvent::Redirect(int status, std::string_view url) {
  // Location is only set before the reply starts, so a late redirect changes neither the headers
  // nor the status.
  if (!Started()) reply_.headers.Set("Location", url);
  WriteStatus(status);
  return {};
}

}  // namespace ormund::http

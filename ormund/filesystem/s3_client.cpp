/*
 * Sends signed requests to one bucket and hands back the replies, with libcurl doing the
 * transfers. Do runs attempt one or more times and decides after each whether to retry. attempt
 * builds the host, path and query, signs them with sigv4, and fills a Transfer on its own stack
 * with an easy handle and callbacks. It then gives the Transfer to Loop and waits on its event.
 * Loop's single thread owns the multi handle: it takes submitted transfers under a mutex, drives
 * them, and sets each event once libcurl reports the transfer done. The XML helpers read replies
 * and escape request bodies by plain string search.
 */
#include "ormund/filesystem/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "ormund/filesystem/sigv4.h"
#include "ormund/fiber/fiber.h"
#include "ormund/fiber/sync.h"
#include "ormund/util/url.h"

namespace ormund::filesystem {

namespace {

// Casting to unsigned char keeps std::tolower defined for bytes above 0x7F; only ASCII letters
// change.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading spaces and tabs are cut, and trailing CR and LF as well, because the header lines
// libcurl passes end in "\r\n".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Decodes the five named entities and numeric ones: "a&amp;b" gives "a&b". An unknown entity is
// copied as written, including its ';'. An '&' with no ';' after it copies the rest of the text
// unchanged.
std::string xmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      // "&#x41;" leaves ent as "#x41" and is read from index 2 in base 16; "&#65;" is read from
      // index 1 in base 10. Both give 65.
      unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                             ? std::strtoul(std::string(ent.substr(2)).c_str(), nullptr, 16)
                             : std::strtoul(std::string(ent.substr(1)).c_str(), nullptr, 10);
      // UTF-8 of the code point.
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // Two bytes cover code points up to 0x7FF: 0xE9 gives 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out += s.substr(i, semi - i + 1);
    }
    // The loop's ++i then steps past the ';'.
    i = semi;
  }
  return out;
}

// The payload of an error of the transfer itself (not of a reply).
struct CurlFailure {
  CURLcode code;
};

// Only failures to reach the server or to get a whole reply are retried: name resolution,
// connecting, time-outs, sending, receiving, an empty or short reply, and the TLS handshake. Any
// other code, including an abort, ends the request.
bool retryableCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A tag matches only when written exactly as "<tag>", with no attributes. The search goes on after
// each "</tag>", so "<Key>a</Key><Key>b</Key>" gives {"a", "b"}. A missing closing tag ends the
// search.
std::vector<std::string> XmlTexts(std::string_view xml, std::string_view tag) {
  std::vector<std::string> out;
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  for (;;) {
    size_t a = xml.find(open, pos);
    if (a == std::string_view::npos) break;
    a += open.size();
    size_t b = xml.find(close, a);
    if (b == std::string_view::npos) break;
    out.push_back(xmlUnescape(xml.substr(a, b - a)));
    pos = b + close.size();
  }
  return out;
}

std::string XmlText(std::string_view xml, std::string_view tag) {
  auto all = XmlTexts(xml, tag);
  return all.empty() ? std::string() : all.front();
}

// Used for keys and ETags put into request bodies; the quote marks around an ETag become &quot;.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The first exact match wins, so callers pass lower-case names, which is how onHeader stores them.
// A missing header and an empty one both give "".
std::string S3Client::Response::Header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return "";
}

// One attempt of a request: the easy handle, what came back and the event its caller waits on.
struct S3Client::Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string_view upload;  // what is left to send
  const Request* req = nullptr;
  Response resp;
  CURLcode result = CURLE_OK;
  Error sinkErr;
  bool handedOn = false;  // a piece of the body went to the request's sink
  char errbuf[CURL_ERROR_SIZE] = {0};
  fiber::Event done;

  // By then finish has removed the easy handle from the multi handle, so cleaning it up here
  // leaves no dangling pointer in the multi handle.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  // Called once for each header line, the status line included. Returning the full length tells
  // libcurl the line was taken. The final blank line has no colon and is skipped.
  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      // Headers of an interim 100 reply are dropped, so only the final reply's headers remain.
      t->resp.headers.clear();  // a new reply (after 100 Continue)
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->resp.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  // The status is read for each piece, so only a 2xx body reaches the sink; an error body still
  // lands in resp.body, where ReplyError can read it.
  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view piece(p, size * n);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->req->sink && status >= 200 && status < 300) {
      t->handedOn = true;
      if (Error e = t->req->sink(piece)) {
        t->sinkErr = e;
        // Returning less than was given makes libcurl fail the transfer; attempt reports sinkErr
        // ahead of that failure.
        return 0;
      }
      return piece.size();
    }
    t->resp.body.append(piece);
    return piece.size();
  }

  // Copies as much of the rest as fits in libcurl's buffer. Returning 0 once upload is empty ends
  // the body.
  static size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t take = std::min(size * n, t->upload.size());
    std::memcpy(buf, t->upload.data(), take);
    t->upload.remove_prefix(take);
    return take;
  }
};

// Runs the transfers on one thread over one multi handle: added when submitted, finished ones
// handed back by setting their event.
class S3Client::Loop {
 public:
  // MAXCONNECTS caps the shared connection cache at 32. The thread is started last, so run sees
  // multi_ already set.
  Loop() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    thread_ = std::thread([this] { run(); });
  }
  // closing_ is set under mu_, and the wakeup ends the current poll. run then aborts every pending
  // and active transfer, so no caller waits forever. The multi handle is cleaned up only after the
  // join, because only the loop thread uses it.
  ~Loop() {
    {
      std::lock_guard l(mu_);
      closing_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  // Once closing has begun, the transfer is finished at once on the caller's thread with
  // CURLE_ABORTED_BY_CALLBACK. The wakeup, sent outside the lock, cuts short run's poll of up to
  // one second so the new handle is added at once.
  void Submit(Transfer* t) {
    {
      std::lock_guard l(mu_);
      if (!closing_) {
        pending_.push_back(t);
        t = nullptr;
      }
    }
    if (t) {
      t->result = CURLE_ABORTED_BY_CALLBACK;
      t->done.Set();
      return;
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // Each turn adds the handles submitted since the last one, lets libcurl move every transfer
  // forward, finishes those reported done, and then waits up to 1000 ms for activity or a wakeup.
  void run() {
    std::vector<Transfer*> active;
    for (;;) {
      std::deque<Transfer*> incoming;
      bool closing;
      {
        std::lock_guard l(mu_);
        incoming.swap(pending_);
        closing = closing_;
      }
      if (closing) {
        for (Transfer* t : incoming) finish(t, CURLE_ABORTED_BY_CALLBACK, nullptr);
        for (Transfer* t : active) finish(t, CURLE_ABORTED_BY_CALLBACK, &active);
        return;
      }
      for (Transfer* t : incoming) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          // CURLE_FAILED_INIT is not among the retryable codes, so Do gives up on this request.
          finish(t, CURLE_FAILED_INIT, nullptr);
          continue;
        }
        active.push_back(t);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        // CURLINFO_PRIVATE gives back the Transfer pointer that attempt stored with
        // CURLOPT_PRIVATE.
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
        finish(t, m->data.result, &active);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // The handle leaves the multi handle before the event is set, because once it is set the caller
  // may destroy t and its easy handle. A null active marks a transfer never added.
  void finish(Transfer* t, CURLcode rc, std::vector<Transfer*>* active) {
    if (active) {
      curl_multi_remove_handle(multi_, t->easy);
      std::erase(*active, t);
    }
    t->result = rc;
    t->done.Set();  // the caller owns t again
  }

  CURLM* multi_;
  std::mutex mu_;
  std::deque<Transfer*> pending_;  // guarded by mu_
  bool closing_ = false;           // guarded by mu_
  std::thread thread_;
};

S3Client::S3Client(S3Options opts) : opts_(std::move(opts)) {}

S3Client::~S3Client() = default;

Result<std::unique_ptr<S3Client>> S3Client::New(S3Options opts) {
  // A function-local static, so libcurl's global set-up runs once, even when several threads
  // create clients.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
  auto u = url::Parse(opts.endpoint);
  if (!u.ok() || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty() ||
      (u->Path != "" && u->Path != "/") || !u->RawQuery.empty()) {
    return Errorf("s3: invalid endpoint %q: expected http(s)://host[:port]", opts.endpoint);
  }
  if (opts.bucket.empty()) return Error::New("s3: no bucket given");
  // The bucket name goes into the host or path unencoded, so only letters, digits, '-', '.' and
  // '_' are let through.
  for (char c : opts.bucket) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
      return Errorf("s3: invalid bucket name %q", opts.bucket);
    }
  }
  if (opts.region.empty()) return Error::New("s3: no region given");
  if (opts.accessKey.empty() || opts.secretKey.empty()) return Error::New("s3: no access key or secret key given");
  std::unique_ptr<S3Client> c(new S3Client(std::move(opts)));
  c->scheme_ = u->Scheme;
  c->host_ = u->Host;
  // The loop thread starts only after every check has passed.
  c->loop_ = std::make_unique<Loop>();
  return c;
}

// Code and Message come from the XML body and are left out when absent, as for a HEAD reply: "s3:
// GET a/b: status 404 NoSuchKey", plus ": <Message>" when the body has one.
Error S3Client::ReplyError(const Request& req, const Response& resp) {
  S3ErrorReply e;
  e.status = resp.status;
  e.code = XmlText(resp.body, "Code");
  e.message = XmlText(resp.body, "Message");
  std::string text = "s3: " + req.method + " " + (req.key.empty() ? "/" : req.key) + ": status " +
                     std::to_string(resp.status);
  if (!e.code.empty()) text += " " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  return Error::WithPayload(std::move(text), std::move(e));
}

// One try, with no retry. handedOn tells Do whether any body bytes reached the sink.
Result<S3Client::Response> S3Client::attempt(const Request& req, bool* handedOn) {
  // For bucket "b", key "x/y" and host "h": virtual-host style gives host "b.h" and path "/x/y",
  // while path style gives host "h" and path "/b/x/y". An empty key gives "/" or "/b".
  const std::string host = opts_.pathStyle ? host_ : opts_.bucket + "." + host_;
  std::string path = "/";
  if (opts_.pathStyle) path += opts_.bucket + (req.key.empty() ? "" : "/");
  path += sigv4::UriEncode(req.key, false);
  const std::string query = sigv4::CanonicalQuery(req.query);

  sigv4::Request sr;
  sr.method = req.method;
  sr.host = host;
  sr.path = path;
  sr.query = req.query;
  sr.headers = req.headers;
  // A body the client holds whole is hashed, so that the server can check it arrived intact.
  sr.payloadHash = sigv4::HexSha256(req.body);
  // The signing time is taken on each attempt, so a retry after a pause carries a fresh signature.
  sigv4::Scope scope{opts_.accessKey, opts_.secretKey, opts_.region, "s3", sigv4::AmzDateNow()};

  // It may live on the stack because this function does not return until the loop has set done.
  Transfer t;
  t.req = &req;
  t.upload = req.body;
  t.easy = curl_easy_init();
  if (!t.easy) return Error::New("s3: cannot start a transfer");
  auto add = [&t](std::string_view name, std::string_view value) {
    std::string line = std::string(name) + ": " + std::string(value);
    t.headerList = curl_slist_append(t.headerList, line.c_str());
  };
  // Host is set explicitly because it is signed and must match. unsignedHeaders such as Range are
  // sent but not covered by the signature.
  add("Host", host);
  for (const auto& [k, v] : req.headers) add(k, v);
  for (const auto& [k, v] : req.unsignedHeaders) add(k, v);
  for (const auto& [k, v] : sigv4::SignedHeaders(sr, scope)) add(k, v);
  t.headerList = curl_slist_append(t.headerList, "Expect:");  // no 100-continue round trip
  bool hasType = false;
  for (const auto& [k, v] : req.headers) hasType |= lower(k) == "content-type";
  // libcurl would label a POST as a form, and S3 keeps that type for a multipart upload's object.
  if (req.method == "POST" && !hasType) t.headerList = curl_slist_append(t.headerList, "Content-Type:");
  const std::string url = scheme_ + "://" + host + path + (query.empty() ? "" : "?" + query);

  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which a process with several
  // threads needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  // requestTimeout is in seconds and libcurl wants milliseconds: 300 becomes 300000.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.requestTimeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.stallTimeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_slist* resolve = nullptr;
  for (const auto& r : opts_.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  struct FreeList {
    curl_slist* l;
    ~FreeList() { curl_slist_free_all(l); }
  } freeResolve{resolve};
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    // PUT streams the body through onRead with its size declared up front.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The body is borrowed until Do returns, so its pointer stays valid for the whole transfer. An
    // empty body passes "" instead of a possibly null pointer, so libcurl sends zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    // DELETE and any other method besides HEAD, PUT, POST and GET are named as a custom request;
    // GET is libcurl's default.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  loop_->Submit(&t);
  // Suspends the fiber or blocks the thread; t must not be touched until done is set.
  t.done.Wait();
  *handedOn = t.handedOn;
  const std::string what = "s3: " + req.method + " " + (req.key.empty() ? "/" : req.key);
  // A sink error makes libcurl report a failed write, so it is checked first and the caller sees
  // the sink's own error.
  if (t.sinkErr) return Errorf("%s: %w", what, t.sinkErr);
  if (t.result != CURLE_OK) {
    std::string reason = t.errbuf[0] ? t.errbuf : curl_easy_strerror(t.result);
    Error err = Errorf("%s: %s", what, reason);
    return Error::WithPayload(err.Text(), CurlFailure{t.result});
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.resp.status);
  return std::move(t.resp);
}

// A non-idempotent request gets one attempt. With the defaults (3 attempts, 200 ms), the pauses
// are 200 ms and then 400 ms. The last result is returned as it is, so a final 5xx comes back as a
// Response, not an error. Once the sink has had data, nothing is sent again.
Result<S3Client::Response> S3Client::Do(const Request& req) {
  const int attempts = req.idempotent ? std::max(1, opts_.maxAttempts) : 1;
  auto pause = opts_.retryPause;
  for (int i = 1;; ++i) {
    bool handedOn = false;
    auto r = attempt(req, &handedOn);
    bool retry = false;
    if (!r.ok()) {
      const CurlFailure* f = As<CurlFailure>(r.error());
      retry = f && retryableCurl(f->code);
    } else {
      retry = r->status >= 500 && r->status <= 599;
    }
    if (!retry || handedOn || i >= attempts) return r;
    fiber::SleepFor(pause);
    pause *= 2;
  }
}

}  // namespace ormund::filesystem

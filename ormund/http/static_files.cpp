/*
 * Serves file content over HTTP with conditional requests and byte ranges. ServeContent does the
 * core work. It takes a Content (name, modification time, size, and either an open file or a read
 * callback), checks the precondition headers, picks a Content-Type and parses Range into ByteRange
 * values. It then writes the whole body, one range or a multipart/byteranges reply: built in
 * memory when small, handed to WriteFile for an open file, or streamed through the callback.
 * ServeFile and PublicDirectoryHandler resolve a name beneath a directory through openName and
 * pass it to serveOpened, which swaps a directory for its index.html. PublicDirectoryHandler keeps
 * one DirCache across all its requests.
 */
#include "ormund/http/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "ormund/http/errors.h"
#include "ormund/http/http_date.h"
#include "ormund/http/middlewares.h"
#include "ormund/http/path.h"
#include "ormund/util/percent.h"
#include "ormund/util/random.h"

namespace ormund::http {

namespace {

// The message of every 404 returned from this file.
constexpr std::string_view kFileNotFound = "File not found.";
// Replies up to this size are read into memory at once; larger ones are streamed.
constexpr uint64_t kInlineLimit = 64 * 1024;

// ---- times

bool isZeroTime(Time t) { return t.IsZero() || t.UnixNanos() == 0; }

// ---- conditions

enum class Cond { kNone, kTrue, kFalse };

// Strips spaces and tabs (HTTP optional whitespace) from both ends; the precondition and Range
// parsers call it before each list member.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one entity tag (W/"x" or "x") from the front of s; "" when there is none.
std::string_view scanETag(std::string_view s, std::string_view* remain) {
  // With a "W/" prefix, start is 2; at least an opening quote and one more byte must follow, so a
  // lone `W/"` yields no tag.
  s = trimOWS(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Accepts 0x21, 0x23 to 0x7E and bytes of 0x80 and up inside the quotes; a space, a control
    // byte or a missing closing quote yields no tag.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      // For `"a", W/"b"` this returns `"a"` and leaves `, W/"b"` in remain, so the caller moves on
      // to the next list member.
      if (remain) *remain = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

// Strong comparison: the tags must be equal and not weak, since a weak tag starts with 'W' rather
// than a quote; an empty ETag never matches.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// Weak comparison ignores the "W/" prefix on both sides, so W/"x" matches "x".
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// kNone when the header is absent; "*" passes; otherwise a member must match the reply's ETag
// strongly. With no ETag, only "*" can pass, and an unparsable member stops the scan with kFalse.
Cond checkIfMatch(const RequestEvent& ev, std::string_view etag) {
  std::string_view im = ev.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  for (;;) {
    im = trimOWS(im);
    if (im.empty()) break;
    // Commas and empty list members are skipped.
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::kTrue;
    std::string_view remain;
    std::string_view tag = scanETag(im, &remain);
    if (tag.empty()) break;
    if (strongMatch(tag, etag)) return Cond::kTrue;
    im = remain;
  }
  return Cond::kFalse;
}

// The result is inverted: kFalse (the condition fails) when "*" or any member matches weakly, and
// kTrue when nothing matches.
Cond checkIfNoneMatch(const RequestEvent& ev, std::string_view etag) {
  std::string_view inm = ev.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  for (;;) {
    inm = trimOWS(inm);
    if (inm.empty()) break;
    if (inm[0] == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm[0] == '*') return Cond::kFalse;
    std::string_view remain;
    std::string_view tag = scanETag(inm, &remain);
    if (tag.empty()) break;
    if (weakMatch(tag, etag)) return Cond::kFalse;
    inm = remain;
  }
  return Cond::kTrue;
}

// Used only when the header is present and the modification time is known; an unparsable date is
// ignored (kNone).
Cond checkIfUnmodifiedSince(const RequestEvent& ev, Time mod) {
  std::string_view v = ev.Header("If-Unmodified-Since");
  if (v.empty() || isZeroTime(mod)) return Cond::kNone;
  Time t = ParseHTTPDate(v);
  if (t.IsZero()) return Cond::kNone;
  // Compares whole seconds, as HTTP dates carry none smaller: an mtime of 10.7 s against a header
  // of 10 s gives 10 <= 10, which passes.
  return UnixSeconds(mod) <= UnixSeconds(t) ? Cond::kTrue : Cond::kFalse;
}

// Used for GET and HEAD only; the result is kTrue when the content changed at least one whole
// second after the given date.
Cond checkIfModifiedSince(const RequestEvent& ev, Time mod) {
  if (ev.Method() != "GET" && ev.Method() != "HEAD") return Cond::kNone;
  std::string_view v = ev.Header("If-Modified-Since");
  if (v.empty() || isZeroTime(mod)) return Cond::kNone;
  Time t = ParseHTTPDate(v);
  if (t.IsZero()) return Cond::kNone;
  return UnixSeconds(mod) <= UnixSeconds(t) ? Cond::kFalse : Cond::kTrue;
}

// A tag in If-Range must match strongly; otherwise the value is read as a date that must equal the
// mtime to the second. An unknown mtime or an unparsable date gives kFalse, and the caller then
// ignores Range.
Cond checkIfRange(const RequestEvent& ev, Time mod, std::string_view etag) {
  if (ev.Method() != "GET" && ev.Method() != "HEAD") return Cond::kNone;
  std::string_view ir = ev.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view tag = scanETag(ir, nullptr);
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  if (mod.IsZero()) return Cond::kFalse;
  Time t = ParseHTTPDate(ir);
  if (t.IsZero()) return Cond::kFalse;
  return UnixSeconds(t) == UnixSeconds(mod) ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so the content headers go. Last-Modified is dropped only when an ETag already
// identifies the version.
void writeNotModified(RequestEvent& ev) {
  Headers& h = ev.ResponseHeaders();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("ETag").empty()) h.Del("Last-Modified");
  ev.WriteStatus(304);
}

// ---- ranges

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The end is inclusive: start 10 and length 5 of a 100-byte file give "bytes 10-14/100".
  std::string contentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// kInvalid and kNoOverlap both lead to 416; kNoOverlap means every range starts past the end of
// the content.
enum class RangeErr { kNone, kInvalid, kNoOverlap };

// Only digits are accepted, with no sign. At most 18 digits keeps v below 10^18, so v * 10 + digit
// cannot overflow int64.
bool parseInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// An empty header means no ranges (a full reply). Members are comma-separated, empty members are
// skipped, and each range is clamped to size.
RangeErr parseRange(std::string_view s, int64_t size, std::vector<ByteRange>* out) {
  if (s.empty()) return RangeErr::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  // Only the "bytes" unit is understood; any other unit is invalid.
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeErr::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeErr::kInvalid;
      std::string_view first = trimOWS(ra.substr(0, dash));
      std::string_view last = trimOWS(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last n bytes.
        int64_t n;
        if (last.empty() || !parseInt(last, &n)) return RangeErr::kInvalid;
        if (n == 0) {
          noOverlap = true;  // an empty suffix selects nothing
        } else {
          // The last n bytes: "-20" on 100 bytes gives start 80 and length 20. "-500" is clamped
          // to the whole file, giving start 0 and length 100.
          if (n > size) n = size;
          r.start = size - n;
          r.length = size - r.start;
          out->push_back(r);
        }
      } else {
        int64_t i;
        if (!parseInt(first, &i)) return RangeErr::kInvalid;
        // A start at or past the end selects nothing but does not fail the header; only when no
        // range survives is the result kNoOverlap.
        if (i >= size) {
          noOverlap = true;
        } else {
          r.start = i;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            int64_t j;
            // "5-3" is invalid. An end past the file is clamped: "90-200" on 100 bytes gives
            // 90..99, length 10.
            if (!parseInt(last, &j) || r.start > j) return RangeErr::kInvalid;
            if (j >= size) j = size - 1;
            r.length = j - r.start + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out->empty()) return RangeErr::kNoOverlap;
  return RangeErr::kNone;
}

// A plain-text error reply of the content reply itself (416).
void serveError(RequestEvent& ev, std::string text, int status) {
  // Removes the validators and Content-Length that ServeContent set for the content, so the 416
  // carries only its own short text.
  Headers& h = ev.ResponseHeaders();
  h.Del("Cache-Control");
  h.Del("Content-Encoding");
  h.Del("ETag");
  h.Del("Last-Modified");
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  ev.WriteBody(status, std::move(text) + "\n");
}

// pread reads at explicit offsets, so the result does not depend on the descriptor's file
// position; EINTR is retried. The result is shorter than length when end of file comes first.
Result<std::string> preadAll(int fd, int64_t offset, int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("reading file: %s", std::strerror(errno));
    }
    if (n == 0) break;  // the file shrank; send what there is
    done += n;
  }
  out.resize(static_cast<size_t>(done));
  return out;
}

// ---- opening names beneath a directory

// Opens name beneath dirfd; ".." and absolute names, and symbolic links leading outside, fail.
int openBeneath(int dirfd, const std::string& name, int flags) {
  // RESOLVE_BENEATH refuses absolute names, ".." escapes and links pointing outside dirfd;
  // RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  // Any outcome but ENOSYS, success or failure, is returned as is, with errno from openat2.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels without openat2: walk the elements and refuse every symbolic link.
  int cur = dirfd;
  int owned = -1;
  size_t pos = 0;
  for (;;) {
    size_t slash = name.find('/', pos);
    std::string elem = name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    const bool last = slash == std::string::npos;
    // An empty element (from "//", a leading slash or a trailing slash) or ".." fails with EACCES,
    // and any intermediate descriptor is closed first.
    if (elem.empty() || elem == "..") {
      if (owned >= 0) ::close(owned);
      errno = EACCES;
      return -1;
    }
    // Intermediate elements must open as directories; O_NOFOLLOW makes any symbolic link fail.
    int next = ::openat(cur, elem.c_str(),
                        (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    // The previous intermediate descriptor is closed once the next one is open. dirfd itself is
    // never closed, because owned starts at -1.
    if (owned >= 0) ::close(owned);
    if (next < 0) return -1;
    if (last) return next;
    owned = cur = next;
    pos = slash + 1;
  }
}

// A name is usable when it is "." or relative without ".", ".." or empty elements (and no NUL).
bool validName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || name.find('\0') != std::string_view::npos || name[0] == '/') return false;
  size_t pos = 0;
  for (;;) {
    size_t slash = name.find('/', pos);
    std::string_view elem = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// The handle and the fstat of that same descriptor, so type, size and mtime describe exactly what
// was opened.
struct Opened {
  std::shared_ptr<FileHandle> file;
  struct stat st {};
};

// Opens name inside the directory fd; fails for missing, invalid or unreadable names and for
// anything that is neither a regular file nor a directory.
Result<Opened> openName(int dirfd, std::string_view name) {
  // Invalid names are reported as not existing, so they end as 404.
  if (!validName(name)) return Error::Wrap(std::string(name), ErrNotExist);
  // O_NONBLOCK keeps opening a FIFO or similar from waiting; such files are then refused by the
  // type check below.
  int fd = openBeneath(dirfd, std::string(name), O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    // ENOENT and ENOTDIR wrap ErrNotExist; other errors keep their system text.
    Error cause = e == ENOENT || e == ENOTDIR ? ErrNotExist : Error::New(std::strerror(e));
    return Errorf("open %s: %w", name, cause);
  }
  Opened o;
  o.file = std::make_shared<FileHandle>(fd);
  if (::fstat(fd, &o.st) != 0) return Errorf("stat %s: %s", name, std::strerror(errno));
  if (!S_ISREG(o.st.st_mode) && !S_ISDIR(o.st.st_mode)) return Errorf("open %s: %w", name, ErrNotExist);
  return o;
}

Time modTimeOf(const struct stat& st) {
  // Keeps nanoseconds; the comparisons above reduce them to seconds.
  return Time::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

// The file reply over an already opened name.
Error serveOpened(RequestEvent& ev, Opened o, std::string_view name) {
  // A directory is served through its index.html, opened relative to the directory's own
  // descriptor; a missing or non-regular index gives 404.
  std::string serveName(name);
  if (S_ISDIR(o.st.st_mode)) {
    auto index = openName(o.file->fd(), "index.html");
    if (!index.ok() || !S_ISREG(index->st.st_mode)) return NewNotFoundError(kFileNotFound, index.ok() ? Error() : index.error());
    o = std::move(*index);
    serveName = "index.html";
  }
  size_t slash = serveName.rfind('/');
  Content c;
  // Only the last name element is kept; ServeContent looks up the type by its extension.
  c.name = slash == std::string::npos ? serveName : serveName.substr(slash + 1);
  c.modTime = modTimeOf(o.st);
  c.size = static_cast<int64_t>(o.st.st_size);
  c.file = std::move(o.file);
  return ServeContent(ev, c);
}

// The URL path as it goes into a Location header: existing escapes kept, the rest encoded.
std::string locationPath(std::string_view rawPath) {
  // Path bytes and '%' pass through unchanged, so an existing "%20" stays as it is; every other
  // byte is percent-encoded.
  return PercentEncode(rawPath, [](unsigned char c) { return IsPathByte(c) || c == '%'; });
}

// A directory opened when first needed and opened again when its path names another directory.
// The path is checked at most once a second, and at once whenever a lookup inside it fails (so a
// removed directory gives 404 at once, and one created or put in its place is used at once for
// names the old one lacks); this saves a path lookup on every request.
class DirCache {
 public:
  explicit DirCache(std::string path) : path_(std::move(path)) {}
  // The open directory, or null when the path is not a directory now. force: check the path now.
  std::shared_ptr<FileHandle> Get(bool force) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> l(mu_);
      // Within a second of the last check, the cached handle is returned without touching the file
      // system, unless force is set.
      if (fd_ && !force && now - checked_ < std::chrono::seconds(1)) return fd_;
    }
    struct stat st {};
    // The stat runs outside the lock. If the path is gone or is no longer a directory, the cached
    // handle is dropped and callers get null.
    if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::lock_guard<std::mutex> l(mu_);
      fd_.reset();
      return nullptr;
    }
    std::lock_guard<std::mutex> l(mu_);
    checked_ = now;
    // The same device and inode mean the same directory, so the open handle is kept and only the
    // check time moves.
    if (fd_ && dev_ == st.st_dev && ino_ == st.st_ino) return fd_;
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto handle = std::make_shared<FileHandle>(fd);
    struct stat opened {};
    // Device and inode come from fstat of the new descriptor, not from the earlier stat, so they
    // describe what is actually open. Callers holding the old handle keep their own reference.
    if (::fstat(fd, &opened) != 0) return nullptr;
    fd_ = handle;
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
    return handle;
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::shared_ptr<FileHandle> fd_;               // guarded by mu_
  dev_t dev_ = 0;                                // guarded by mu_
  ino_t ino_ = 0;                                // guarded by mu_
  std::chrono::steady_clock::time_point checked_;  // guarded by mu_
};

Error redirect(RequestEvent& ev, std::string_view target) {
  // The target goes through SafeRedirectPath, then is encoded for the Location header of a 301.
  return ev.Redirect(301, locationPath(SafeRedirectPath(target)));
}

}  // namespace

Result<std::string> ReadContent(const Content& content, int64_t offset, int64_t length) {
  // An open file is read with pread; otherwise the read callback's pieces are joined. With no
  // callback, or zero length, the result is empty.
  if (content.file) return preadAll(content.file->fd(), offset, length);
  std::string out;
  if (!content.read || length == 0) return out;
  if (Error e = content.read(offset, length, [&](std::string_view piece) {
        out.append(piece);
        return Error();
      })) {
    return e;
  }
  return out;
}

Error ServeContent(RequestEvent& ev, const Content& content) {
  Headers& h = ev.ResponseHeaders();
  // Last-Modified is set only when the time is known. The ETag is whatever the caller already put
  // in the reply headers; empty means none.
  if (!isZeroTime(content.modTime)) h.Set("Last-Modified", FormatHTTPDate(content.modTime));
  const std::string etag(h.Get("ETag"));

  // Preconditions.
  Cond c = checkIfMatch(ev, etag);
  // If-Unmodified-Since counts only when If-Match is absent; a failed precondition gives a
  // bodiless 412.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(ev, content.modTime);
  if (c == Cond::kFalse) {
    ev.WriteStatus(412);
    return {};
  }
  // A matching If-None-Match gives 304 for GET and HEAD and 412 for other methods. When the header
  // is absent, If-Modified-Since decides.
  switch (checkIfNoneMatch(ev, etag)) {
    case Cond::kFalse:
      if (ev.Method() == "GET" || ev.Method() == "HEAD") writeNotModified(ev);
      else ev.WriteStatus(412);
      return {};
    case Cond::kNone:
      if (checkIfModifiedSince(ev, content.modTime) == Cond::kFalse) {
        writeNotModified(ev);
        return {};
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string_view rangeHeader = ev.Header("Range");
  // A failed If-Range drops Range, so the full content is sent with 200.
  if (!rangeHeader.empty() && checkIfRange(ev, content.modTime, etag) == Cond::kFalse) rangeHeader = {};

  const int fd = content.file ? content.file->fd() : -1;
  std::string ctype;
  // A caller's Content-Type is kept. Otherwise the extension decides; failing that, up to the
  // first 512 bytes are sniffed, and a read error sniffs an empty string.
  if (!h.Has("Content-Type")) {
    size_t dot = content.name.rfind('.');
    if (dot != std::string::npos) ctype = TypeByExtension(std::string_view(content.name).substr(dot));
    if (ctype.empty()) {
      auto head = ReadContent(content, 0, std::min<int64_t>(512, content.size));
      ctype = DetectContentType(head.ok() ? *head : std::string());
    }
    h.Set("Content-Type", ctype);
  } else {
    ctype = std::string(h.Get("Content-Type"));
  }

  const int64_t size = content.size;
  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, &ranges)) {
    case RangeErr::kNone:
      break;
    case RangeErr::kNoOverlap:
      // For an empty file every range is unsatisfiable, so it is answered 200 with an empty body
      // rather than 416.
      if (size == 0) {
        ranges.clear();  // an empty file: answer in full rather than 416
        break;
      }
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      serveError(ev, "invalid range: failed to overlap", 416);
      return {};
    case RangeErr::kInvalid:
      serveError(ev, "invalid range", 416);
      return {};
  }
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // For example, "bytes=0-99,0-99" on 100 bytes sums to 200, so the ranges are dropped and the
  // whole file is sent.
  if (sum > size) ranges.clear();  // more bytes than the file: ignore the ranges

  int status = 200;
  std::vector<Reply::Segment> segments;
  std::string trailer;
  // One range: a 206 with a Content-Range header and a single segment without prefix.
  if (ranges.size() == 1) {
    status = 206;
    h.Set("Content-Range", ranges[0].contentRange(size));
    segments.push_back({"", ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    status = 206;
    // Each part's prefix holds the boundary, its Content-Range and the original type; only the
    // first part lacks the leading CRLF, and the trailer closes the multipart body.
    const std::string boundary = RandomString(60, "0123456789abcdef");
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string prefix = i == 0 ? "--" : "\r\n--";
      prefix += boundary;
      prefix += "\r\nContent-Range: " + ranges[i].contentRange(size);
      prefix += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      segments.push_back({std::move(prefix), ranges[i].start, ranges[i].length});
    }
    trailer = "\r\n--" + boundary + "--\r\n";
  } else {
    segments.push_back({"", 0, size});
  }
  h.Set("Accept-Ranges", "bytes");
  // total counts prefixes, range bytes and trailer, so it equals the body length exactly.
  uint64_t total = trailer.size();
  for (const auto& s : segments) total += s.prefix.size() + static_cast<uint64_t>(s.length);
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(total));

  // HEAD, an empty body, or content with neither file nor reader gets only the status and headers.
  if (ev.IsHead() || total == 0 || (fd < 0 && !content.read)) {
    ev.WriteStatus(status);
    return {};
  }
  // Small replies are built in memory; a read error returns before any part of the reply is
  // written.
  if (total <= kInlineLimit) {
    std::string body;
    body.reserve(total);
    for (const auto& s : segments) {
      body += s.prefix;
      auto bytes = ReadContent(content, s.offset, s.length);
      if (!bytes.ok()) return bytes.error();
      body += *bytes;
    }
    body += trailer;
    ev.WriteBody(status, std::move(body));
    return {};
  }
  if (fd >= 0) {
    ev.WriteFile(status, content.file, std::move(segments), std::move(trailer));
    return {};
  }
  // Streamed as the reader hands the pieces on; a failure after the head cuts the reply short of
  // its Content-Length, so the client sees it was incomplete.
  if (Error e = ev.StartStream(status)) return e;
  auto write = [&ev](std::string_view piece) { return ev.StreamWrite(piece); };
  for (const auto& s : segments) {
    if (!s.prefix.empty()) {
      if (Error e = ev.StreamWrite(s.prefix)) return e;
    }
    if (Error e = content.read(s.offset, s.length, write)) return e;
  }
  if (!trailer.empty()) return ev.StreamWrite(trailer);
  return {};
}

// The directory is opened afresh on every call, and dirHandle owns that descriptor for the call; a
// missing directory gives 404.
Error ServeFile(RequestEvent& ev, const std::string& dir, std::string_view name) {
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return NewNotFoundError(kFileNotFound, ErrNotExist);
  FileHandle dirHandle(dirfd);
  auto opened = name == "." ? openName(dirfd, ".") : openName(dirfd, name);
  if (!opened.ok()) return NewNotFoundError(kFileNotFound, opened.error());
  return serveOpened(ev, std::move(*opened), name);
}

Handler PublicDirectoryHandler(std::string dir, bool indexFallback) {
  auto cache = std::make_shared<DirCache>(std::move(dir));
  return [cache, indexFallback](RequestEvent& ev) -> Error {
    // Sets the flag kSkipSuccessActivityLog on the request.
    if (!ev.Flag(kSkipSuccessActivityLog)) ev.SetFlag(kSkipSuccessActivityLog, true);

    std::string name = CleanPath(ev.PathValue("path"));
    // A cleaned name that still starts with "../" or "..\" is answered 404 before any open.
    if (name.size() > 2 && (name.compare(0, 3, "../") == 0 || name.compare(0, 3, "..\\") == 0)) {
      return NewNotFoundError(kFileNotFound);
    }

    std::shared_ptr<FileHandle> dirHandle = cache->Get(false);
    if (!dirHandle) return NewNotFoundError(kFileNotFound, ErrNotExist);
    auto opened = openName(dirHandle->fd(), name);
    // On failure the cache is checked at once, and the open is retried only when that check yields
    // a different directory handle.
    if (!opened.ok()) {
      // The directory may have been removed or replaced since it was opened.
      auto current = cache->Get(true);
      if (!current) return NewNotFoundError(kFileNotFound, ErrNotExist);
      if (current != dirHandle) {
        dirHandle = std::move(current);
        opened = openName(dirHandle->fd(), name);
      }
    }
    const int dirfd = dirHandle->fd();
    if (!opened.ok()) {
      // With indexFallback, any name that cannot be opened is answered with the directory's
      // index.html; if that also fails, the original error is kept.
      if (!indexFallback) return NewNotFoundError(kFileNotFound, opened.error());
      auto index = openName(dirfd, "index.html");
      if (!index.ok()) return NewNotFoundError(kFileNotFound, opened.error());
      return serveOpened(ev, std::move(*index), "index.html");
    }

    // Canonical URLs: a directory needs a trailing slash (/docs redirects to /docs/), and a file
    // must not have one (/a.txt/ redirects to /a.txt). A path of only slashes trims to empty and
    // is served without a redirect.
    const std::string& urlPath = ev.request().rawPath;
    const bool endsWithSlash = !urlPath.empty() && urlPath.back() == '/';
    if (S_ISDIR(opened->st.st_mode)) {
      if (!endsWithSlash) return redirect(ev, urlPath + "/");
    } else {
      if (endsWithSlash) {
        std::string trimmed = urlPath;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        if (!trimmed.empty()) return redirect(ev, trimmed);
      } else {
        size_t slash = urlPath.rfind('/');
        std::string_view last = std::string_view(urlPath).substr(slash == std::string::npos ? 0 : slash + 1);
        // The last element is decoded first, so "index%2Ehtml" also redirects to its directory,
        // just as "/docs/index.html" redirects to "/docs/".
        auto decodedLast = PathUnescape(last);
        if (decodedLast.ok() && *decodedLast == "index.html") {
          return redirect(ev, urlPath.substr(0, urlPath.size() - last.size()));
        }
      }
    }
    return serveOpened(ev, std::move(*opened), name);
  };
}

}  // namespace ormund::http

// Static content: the file reply (a file inside a directory, or that directory's index.html),
// the content reply under it (RFC 9110 conditional and range requests: If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range, single ranges and multipart
// byte-ranges, 304/412/416), the Content-Type by extension (/etc/mime.types plus a built-in table)
// or by sniffing the first 512 bytes, and the handler of the public directory route.
//
// Names from requests never leave their directory: they are opened beneath the directory handle
// (openat2 RESOLVE_BENEATH: "..", absolute names and symbolic links that lead outside fail).
// Files are streamed, not read whole into memory (small replies are read at once); so is content
// with a reader instead of a file.
// Callers: the serve hook (PublicDirectoryHandler), the file download route (ServeContent).
// Thread-safe: pure functions over the request; the media type table is loaded once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ormund/http/request_event.h"
#include "ormund/http/router.h"
#include "ormund/util/result.h"
#include "ormund/util/time.h"

namespace ormund::http {

// The media type of a file extension (".html" -> "text/html; charset=utf-8"), "" when unknown.
// Text types get "; charset=utf-8" when the table names no charset.
std::string TypeByExtension(std::string_view ext);
// The media type of content from its first bytes (at most 512 are looked at).
std::string DetectContentType(std::string_view data);

// An open file to serve, or content read piece by piece (remote storage).
struct Content {
  std::string name;  // for the media type by extension
  Time modTime;      // zero: no Last-Modified and no date conditions
  int64_t size = 0;
  std::shared_ptr<FileHandle> file;
  // Used when there is no file: hands length bytes from offset to sink, piece by piece, in the
  // calling fiber. A large reply is then streamed with its Content-Length as the pieces come.
  std::function<Error(int64_t offset, int64_t length, const std::function<Error(std::string_view)>& sink)> read;
};

// The bytes of content from offset (at most length of them; fewer when a file has shrunk), from
// its file or its reader.
Result<std::string> ReadContent(const Content& content, int64_t offset, int64_t length);

// Answers with the content following the usual rules for static content: Content-Type (kept if
// set; else by the name's extension, else sniffed), Last-Modified, Accept-Ranges, Content-Length,
// an ETag already set on the reply is honoured by the conditions; HEAD gets no body.
Error ServeContent(RequestEvent& ev, const Content& content);

// The file reply: serves `name` (relative, clean; "." is the directory itself) inside dir; a
// directory serves its index.html. A missing or unopenable file or index answers with the 404
// error reply "File not found.".
Error ServeFile(RequestEvent& ev, const std::string& dir, std::string_view name);

// The handler of the public directory route (GET /{path...}): the path value "path" is the file
// name; redirects of directories without "/" and of files with "/" or ending in "/index.html";
// 404 "File not found." for anything missing; sets the request flag that keeps successful replies
// out of the request log. indexFallback serves dir/index.html for a missing file.
Handler PublicDirectoryHandler(std::string dir, bool indexFallback = false);

}  // namespace ormund::http

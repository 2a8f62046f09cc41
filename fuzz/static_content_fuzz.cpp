// Range and conditional request headers from the fuzzer, answered by the content reply over a
// small file: never a crash, every range served lies inside the file, and the status is one the
// rules allow.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/http/static_files.h"

namespace {

constexpr int64_t kSize = 1000;

int contentFile() {
  static int fd = [] {
    char name[] = "/tmp/lp-fuzz-content-XXXXXX";
    int f = mkstemp(name);
    unlink(name);
    std::string bytes(kSize, 'x');
    (void)!write(f, bytes.data(), bytes.size());
    return f;
  }();
  return fd;
}

}  // namespace

// Input: header lines "Name: value", one a line; the first line may be a method.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ormund::http::Request req;
  req.method = "GET";
  req.target = req.rawPath = req.path = "/f.txt";
  size_t start = 0;
  bool first = true;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    std::string_view line = in.substr(start, nl - start);
    start = nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (first && (line == "HEAD" || line == "POST")) req.method = std::string(line);
    } else {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.Add(line.substr(0, colon), value);
    }
    first = false;
  }
  ormund::http::RequestEvent ev(std::move(req));
  ormund::http::Content c;
  c.name = "f.txt";
  c.modTime = ormund::Time::FromUnixMillis(1700000000000);
  c.size = kSize;
  c.file = std::make_shared<ormund::http::FileHandle>(dup(contentFile()));
  ev.ResponseHeaders().Set("ETag", "\"v1\"");
  if (ormund::Error err = ormund::http::ServeContent(ev, c)) return 0;  // an error reply (416, ...)
  const int status = ev.Status();
  if (status != 200 && status != 206 && status != 304 && status != 412 && status != 416) std::abort();
  for (const auto& seg : ev.reply().segments) {
    if (seg.offset < 0 || seg.length < 0 || seg.offset + seg.length > kSize) std::abort();
  }
  return 0;
}

// Request paths from the fuzzer through the path cleaning of the router and the file routes:
// never a crash; a cleaned path has no "." element and no ".." element except, in a relative
// path, at its start (a rooted one has none); cleaning it again changes nothing;
// a redirect target is itself clean; a safe redirect path never names another host.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormund/http/path.h"

namespace {

bool hasDotElement(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view el = p.substr(start, slash - start);
    if (el == ".." || (el == "." && p != ".")) return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string clean = ormund::http::CleanPath(in);
  std::string_view rest = clean;
  if (rest.front() != '/') {
    while (rest == ".." || rest.substr(0, 3) == "../") rest.remove_prefix(rest.size() > 2 ? 3 : 2);
  }
  if (!rest.empty() && hasDotElement(rest)) std::abort();
  if (ormund::http::CleanPath(clean) != clean) std::abort();
  if (!in.empty() && in.front() == '/' && clean.front() != '/') std::abort();
  if (auto target = ormund::http::RedirectTargetForUncleanPath(in)) {
    if (ormund::http::RedirectTargetForUncleanPath(*target)) std::abort();
  }
  if (auto decoded = ormund::http::PathUnescape(in); decoded.ok()) {
    auto back = ormund::http::PathUnescape(ormund::http::EscapePath(*decoded));
    if (!back.ok() || *back != *decoded) std::abort();
  }
  (void)ormund::http::QueryUnescape(in);
  const std::string safe = ormund::http::SafeRedirectPath(in);
  if (safe.size() > 1 && (safe[0] == '/' || safe[0] == '\\') && (safe[1] == '/' || safe[1] == '\\')) std::abort();
  return 0;
}

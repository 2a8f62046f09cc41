// Finds and loads the shared reference cases (a JSON array per file) for table tests: named by
// LINKPIPE_VECTORS, or found as shared/vectors walking up from the working directory or from the
// test executable. Tests skip when they are missing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace http_test {

inline std::optional<nlohmann::json> LoadVectorFile(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> starts;
  if (const char* dir = std::getenv("LINKPIPE_VECTORS")) {
    starts.clear();
    fs::path p = fs::path(dir) / name;
    if (fs::exists(p)) starts.push_back(p);
  }
  std::error_code ec;
  std::vector<fs::path> roots = {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec).parent_path()};
  fs::path found;
  if (!starts.empty()) found = starts.front();
  for (const auto& root : roots) {
    for (fs::path p = root; found.empty() && !p.empty(); p = p.parent_path()) {
      fs::path c = p / "shared" / "vectors" / name;
      if (fs::exists(c)) found = c;
      if (p == p.parent_path()) break;
    }
  }
  if (found.empty()) return std::nullopt;
  std::ifstream in(found, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

inline std::string Base64Decode(const std::string& s) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace http_test

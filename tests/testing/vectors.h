// Loads a file of shared reference cases (a JSON array of objects) for table tests. The cases live
// outside the repository: in the directory LINKPIPE_VECTORS names, else in shared/vectors found by
// walking up from the working directory or from the test executable (the ../shared beside a
// checkout). Tests that need them skip when they are missing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_util {

inline std::filesystem::path FindVectors(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (const char* dir = std::getenv("LINKPIPE_VECTORS")) {
    fs::path p = fs::path(dir) / name;
    return fs::exists(p, ec) ? p : fs::path();
  }
  std::vector<fs::path> roots = {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec).parent_path()};
  for (const auto& root : roots) {
    for (fs::path p = root; !p.empty(); p = p.parent_path()) {
      fs::path c = p / "shared" / "vectors" / name;
      if (fs::exists(c, ec)) return c;
      if (p == p.parent_path()) break;
    }
  }
  return fs::path();
}

// The parsed array of cases in the named file, or nullopt when it is not found.
inline std::optional<nlohmann::json> LoadVectors(const std::string& name) {
  auto path = FindVectors(name);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

inline std::string DecodeBase64(const std::string& s) {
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
    else continue;  // padding
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace testing_util

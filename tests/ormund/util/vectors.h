// Loads a file of shared reference cases (a JSON array of objects) for table tests. The cases live
// outside the repository; tests that need them skip when they are missing.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_util {

inline constexpr const char* kVectorsDir = "/work/shared/vectors";

// The parsed array of cases in <vectors dir>/<name>, or nullopt when the file is absent.
inline std::optional<nlohmann::json> LoadVectors(const std::string& name) {
  std::ifstream in(std::string(kVectorsDir) + "/" + name, std::ios::binary);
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

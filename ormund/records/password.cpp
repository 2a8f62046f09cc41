#include "ormund/records/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace ormund::records {

Result<std::string> HashPassword(std::string_view plain, int cost) {
  if (plain.size() > 72) return Error::New("password is longer than 72 bytes");
  if (plain.find('\0') != std::string_view::npos) return Error::New("password holds a NUL byte");
  if (cost < 4) cost = 4;
  if (cost > 31) cost = 31;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting)) {
    return Error::New("making a password salt failed");
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string p(plain);
  const char* h = crypt_r(p.c_str(), setting, data.get());
  if (!h || h[0] == '*') return Error::New("hashing the password failed");
  return std::string(h);
}

bool CheckPassword(std::string_view hash, std::string_view plain) {
  if (hash.empty() || plain.size() > 72 || plain.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string p(plain), h(hash);
  const char* got = crypt_r(p.c_str(), h.c_str(), data.get());
  if (!got || got[0] == '*') return false;
  size_t n = std::strlen(got);
  if (n != hash.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  return diff == 0;
}

}  // namespace ormund::records

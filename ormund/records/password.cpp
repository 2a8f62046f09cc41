/*
 * Hashes and checks bcrypt passwords with libcrypt's reentrant crypt_r, running each hash inside
 * fiber::RunBlocking. HashPassword makes a "$2b$" setting with the clamped cost and hashes with
 * it. CheckPassword rehashes the plain text using the stored hash as the setting and compares the
 * two results byte by byte.
 */
#include "ormund/records/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "ormund/fiber/fiber.h"

namespace ormund::records {

Result<std::string> HashPassword(std::string_view plain, int cost) {
  if (plain.size() > 72) return Error::New("password is longer than 72 bytes");
  // A NUL would end the C string passed to crypt_r, so the text after it would not be hashed.
  if (plain.find('\0') != std::string_view::npos) return Error::New("password holds a NUL byte");
  // The cost is clamped, not refused: 2 becomes 4 and 40 becomes 31.
  if (cost < 4) cost = 4;
  if (cost > 31) cost = 31;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting)) {
    return Error::New("making a password salt failed");
  }
  std::string p(plain), out;
  // bcrypt is slow on purpose: off the I/O thread, so that other requests go on meanwhile.
  fiber::RunBlocking([&] {
    auto data = std::make_unique<crypt_data>();
    // crypt_data is large, so it lives on the heap, and it is zeroed before crypt_r uses it.
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_r(p.c_str(), setting, data.get());
    // A result starting with '*' is libcrypt's failure marker, so out stays empty and the call
    // returns an error.
    if (h && h[0] != '*') out = h;
  });
  if (out.empty()) return Error::New("hashing the password failed");
  return out;
}

bool CheckPassword(std::string_view hash, std::string_view plain) {
  if (hash.empty() || plain.size() > 72 || plain.find('\0') != std::string_view::npos) return false;
  std::string p(plain), h(hash), got;
  fiber::RunBlocking([&] {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* g = crypt_r(p.c_str(), h.c_str(), data.get());
    if (g && g[0] != '*') got = g;
  });
  if (got.empty() || got.size() != hash.size()) return false;
  unsigned char diff = 0;
  // The XOR is accumulated over every byte, so the loop does not stop at the first difference.
  for (size_t i = 0; i < got.size(); i++) diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  return diff == 0;
}

}  // namespace ormund::records

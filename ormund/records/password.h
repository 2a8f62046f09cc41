// Password hashes: bcrypt ("$2b$", libcrypt crypt_r) for password fields and the auth code.
// Thread-safe (crypt_r with a per-call buffer).
#pragma once

#include <string>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund::records {

// A bcrypt hash of plain with the given cost (4..31). Plain texts beyond 72 bytes are refused.
Result<std::string> HashPassword(std::string_view plain, int cost = 10);
// True when plain matches hash (constant-time comparison of the computed hash).
bool CheckPassword(std::string_view hash, std::string_view plain);

}  // namespace ormund::records

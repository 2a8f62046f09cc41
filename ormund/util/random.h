// Cryptographically secure random texts (OpenSSL RAND_bytes), uniform over the alphabet
// (rejection sampling, no modulo bias). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ormund {

inline constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// n characters from the alphabet.
std::string RandomString(size_t n, std::string_view alphabet = kIdAlphabet);
// A record id: 15 characters from a-z and 0-9.
inline std::string RandomId() { return RandomString(15); }
// An id of the same form whose order follows creation time: the milliseconds since 2020 in 8
// base-36 digits (digits before letters, as bytes sort; good until 2109), then 7 random
// characters. Rows keyed by it are appended to their index instead of scattered over it, which
// keeps writes to a large, fast-growing table (the request log) cheap.
std::string TimeOrderedId();

}  // namespace ormund

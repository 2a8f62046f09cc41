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

}  // namespace ormund

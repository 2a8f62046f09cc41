// Cryptographically secure random texts (OpenSSL RAND_bytes), uniform over the alphabet
// (rejection sampling, no modulo bias). Thread-safe, except a RandomPool, which one thread owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ormund {

inline constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// n characters from the alphabet.
std::string RandomString(size_t n, std::string_view alphabet = kIdAlphabet);
// A record id: 15 characters from a-z and 0-9.
inline std::string RandomId() { return RandomString(15); }

// Secure random characters for a thread that makes many small random texts (the logger's thread
// names every log entry): the bytes come from one RAND_bytes call per block of 512, which costs
// far less per character than a call per text. Not thread-safe: each thread owns its own.
class RandomPool {
 public:
  RandomPool() = default;
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;
  ~RandomPool();
  // Appends n characters from the alphabet (1 to 256 characters), each equally likely.
  void Append(std::string& out, size_t n, std::string_view alphabet = kIdAlphabet);

 private:
  unsigned char buf_[4096];  // a refill costs a call into the system's generator: rarely
  size_t pos_ = sizeof buf_;  // next unused byte; all used at first
};

// An id of the same form whose order follows creation time: the milliseconds since 2020 of
// unixMillis in 8 base-36 digits (digits before letters, as bytes sort; good until 2109), then 7
// random characters from pool. Rows keyed by it are appended to their index instead of scattered
// over it, which keeps writes to a large, fast-growing table (the request log) cheap.
std::string TimeOrderedId(int64_t unixMillis, RandomPool& pool);

}  // namespace ormund

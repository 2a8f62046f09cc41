/*
 * Draws random characters from an alphabet with OpenSSL's RAND_bytes, rejecting any byte (or
 * 32-bit value) at or above the largest multiple of the alphabet size so each character is equally
 * likely. RandomString asks the generator afresh on each call. RandomPool keeps a buffer that it
 * refills only once every byte is used. TimeOrderedId appends seven pool characters to an
 * eight-digit base-36 time prefix. A generator failure aborts the process.
 */
#include "ormund/util/random.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace ormund {

namespace {

// Fills buf from the system's secure generator. Nothing can safely go on without it.
void secureBytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    std::fputs("fatal: the secure random generator failed\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string RandomString(size_t n, std::string_view alphabet) {
  std::string out;
  if (alphabet.empty() || n == 0) return out;
  out.reserve(n);
  const uint64_t size = alphabet.size();
  if (size <= 256) {
    // A byte is used only below the largest multiple of the alphabet size, so every character is
    // equally likely.
    const unsigned limit = static_cast<unsigned>(256 - 256 % size);
    unsigned char buf[64];
    while (out.size() < n) {
      secureBytes(buf, sizeof buf);
      for (unsigned char b : buf) {
        if (b < limit) {
          out += alphabet[b % size];
          // Stops mid-buffer once n characters are in; the unused rest of buf is thrown away.
          if (out.size() == n) break;
        }
      }
    }
    return out;
  }
  // Alphabets over 256 characters draw one big-endian 32-bit value per call instead of bytes.
  const uint64_t range = uint64_t{1} << 32;
  const uint64_t limit = range - range % size;
  while (out.size() < n) {
    unsigned char b[4];
    secureBytes(b, sizeof b);
    uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    if (v < limit) out += alphabet[v % size];
  }
  return out;
}

RandomPool::~RandomPool() { OPENSSL_cleanse(buf_, sizeof buf_); }

void RandomPool::Append(std::string& out, size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) return;
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - 256 % size;  // as in RandomString: no modulo bias
  while (n > 0) {
    // pos_ starts at the buffer size, so the first Append fills the buffer before it reads from
    // it.
    if (pos_ == sizeof buf_) {
      secureBytes(buf_, sizeof buf_);
      pos_ = 0;
    }
    const unsigned char b = buf_[pos_++];
    if (b < limit) {
      out += alphabet[b % size];
      --n;
    }
  }
}

std::string TimeOrderedId(int64_t unixMillis, RandomPool& pool) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  static constexpr int64_t k2020 = 1577836800000;  // 2020-01-01T00:00:00Z in ms
  int64_t ms = unixMillis - k2020;
  // Times before 2020 clamp to eight '0' digits.
  if (ms < 0) ms = 0;
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[static_cast<size_t>(ms % 36)];
    ms /= 36;
  }
  pool.Append(out, 7);
  return out;
}

}  // namespace ormund

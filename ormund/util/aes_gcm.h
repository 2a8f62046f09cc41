// Authenticated encryption of small texts (stored settings) with AES-256-GCM through OpenSSL.
// Seal gives base64 of nonce (12 random bytes) | ciphertext | tag (16 bytes); a fresh nonce per
// call. Open reverses it and fails with ErrDecrypt when the key is wrong or a byte was changed.
// Keys are exactly 32 bytes and never appear in an error text.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund {

inline constexpr size_t kAesKeySize = 32;

// The ciphertext failed authentication: a wrong key or damaged data.
inline const Error ErrDecrypt = Error::New("cannot decrypt: wrong key or damaged data");

Result<std::string> SealAESGCM(std::string_view key, std::string_view plaintext);
Result<std::string> OpenAESGCM(std::string_view key, std::string_view sealed);

}  // namespace ormund

/*
 * Seals and opens strings with AES-256-GCM through OpenSSL. The sealed form is base64 text of the
 * bytes nonce, ciphertext and tag, in that order. SealAESGCM draws a fresh random nonce on each
 * call and builds that layout; OpenAESGCM decodes it, splits it at the same offsets and lets GCM
 * check the tag. Both require a key of exactly kAesKeySize bytes. Bad base64, a too-short input or
 * a tag that does not verify all end in ErrDecrypt.
 */
#include "ormund/util/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace ormund {

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes, rounded up: 5 bytes need 4 * ((5 + 2) / 3) = 8
  // characters. EVP_EncodeBlock adds no line breaks and returns the length it wrote.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> unbase64(std::string_view text) {
  // EVP_DecodeBlock works on whole groups of four characters, so empty text or a length that is
  // not a multiple of 4 is rejected before decoding.
  if (text.empty() || text.size() % 4 != 0) return ErrDecrypt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return ErrDecrypt;
  // EVP_DecodeBlock counts each '=' of the padding as a zero byte. For example, 8 characters
  // ending in one '=' give n = 6, and resizing to 6 - 1 keeps the real 5 bytes.
  size_t pad = 0;
  if (text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

Result<std::string> SealAESGCM(std::string_view key, std::string_view plaintext) {
  if (key.size() != kAesKeySize) return Errorf("the encryption key must be %d bytes", static_cast<int>(kAesKeySize));
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, kNonceSize) != 1) return Error::New("no random bytes for the nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Output layout is nonce, then ciphertext, then tag. GCM ciphertext has the plaintext's length,
  // so the buffer is sized exactly.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce, nonce + kNonceSize, o);
  int len = 0, fin = 0;
  // The IV length is set between the two init calls, and only then are the key and nonce given.
  // Any failing step ends in one generic error. No additional authenticated data is passed.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + kNonceSize + len + fin) != 1) {
    return Error::New("encrypting failed");
  }
  return base64(out);
}

Result<std::string> OpenAESGCM(std::string_view key, std::string_view sealed) {
  if (key.size() != kAesKeySize) return Errorf("the encryption key must be %d bytes", static_cast<int>(kAesKeySize));
  auto raw = unbase64(sealed);
  if (!raw.ok()) return raw.error();
  // Anything shorter than a nonce plus a tag cannot be a sealed value. The ciphertext may be
  // empty, as for an empty plaintext.
  if (raw->size() < static_cast<size_t>(kNonceSize + kTagSize)) return ErrDecrypt;
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const int ctLen = static_cast<int>(raw->size()) - kNonceSize - kTagSize;
  std::string out(static_cast<size_t>(ctLen), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  unsigned char tag[kTagSize];
  // The tag is taken from the tail and set before DecryptFinal, which is where GCM compares it. A
  // wrong key or altered bytes fail there, and the partly written output is discarded.
  std::copy(in + kNonceSize + ctLen, in + kNonceSize + ctLen + kTagSize, tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, in + kNonceSize, ctLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    return ErrDecrypt;
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace ormund

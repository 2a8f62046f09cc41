/*
 * Reads an account collection's options from its "options" JSON and makes auth tokens.
 * NewAuthToken copies the installed maker under a mutex and calls it outside the lock, falling
 * back to NewHS256AuthToken when none is installed. The HS256 path joins the encoded header and
 * claims with a dot, signs that text with HMAC-SHA256 keyed by tokenKey followed by the secret,
 * and appends the encoded signature. Every part uses base64url without padding.
 */
#include "ormund/core/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/util/json.h"

namespace ormund::core {

namespace {

// Guards the TokenMaker held by maker().
std::mutex makerMu;
TokenMaker& maker() {
  static TokenMaker m;
  return m;
}

// Unpadded base64url: 3 bytes give 4 characters, and a remainder of 1 or 2 bytes gives 2 or 3. For
// example, "a" (0x61) gives n = 0x610000, whose top two 6-bit groups are 24 and 16, so the output
// is "YQ".
std::string base64URL(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

}  // namespace

AuthOptions ReadAuthOptions(const records::Collection& c) {
  AuthOptions o;
  auto parsed = json::Parse(c.options);
  // Options that are unparsable or not an object give the defaults.
  if (!parsed.ok() || !parsed->is_object()) return o;
  const json::Value& v = *parsed;
  auto num = [](const json::Value& obj, const char* key, int& out) {
    auto it = obj.find(key);
    // Numbers are truncated through double, so 180.9 becomes 180; a member that is not a number
    // keeps its default.
    if (it != obj.end() && it->is_number()) out = static_cast<int>(it->get<double>());
  };
  if (auto it = v.find("passwordAuth"); it != v.end() && it->is_object()) {
    if (auto e = it->find("enabled"); e != it->end() && e->is_boolean()) o.passwordAuth = e->get<bool>();
  }
  if (auto it = v.find("otp"); it != v.end() && it->is_object()) {
    if (auto e = it->find("enabled"); e != it->end() && e->is_boolean()) o.otpEnabled = e->get<bool>();
    num(*it, "length", o.otpLength);
    num(*it, "duration", o.otpDuration);
  }
  if (auto it = v.find("authToken"); it != v.end() && it->is_object()) {
    num(*it, "duration", o.authTokenDuration);
    if (auto s = it->find("secret"); s != it->end() && s->is_string()) {
      o.authTokenSecret = s->get<std::string>();
    }
  }
  return o;
}

void SetTokenMaker(TokenMaker m) {
  std::lock_guard<std::mutex> l(makerMu);
  maker() = std::move(m);
}

Result<std::string> NewAuthToken(const records::Record& account, std::chrono::seconds validFor) {
  TokenMaker m;
  {
    std::lock_guard<std::mutex> l(makerMu);
    // Copying the maker lets it run without holding the lock.
    m = maker();
  }
  return m ? m(account, validFor) : NewHS256AuthToken(account, validFor);
}

Result<std::string> NewHS256AuthToken(const records::Record& account, std::chrono::seconds validFor) {
  const auto& c = account.collection();
  if (!c.IsAuth()) return Errorf("collection %q is not an account collection", c.name);
  std::string key = account.GetString("tokenKey");
  std::string secret = ReadAuthOptions(c).authTokenSecret;
  // An empty token key or an empty secret rejects the token, so no token is signed with only part
  // of the key.
  if (key.empty() || secret.empty()) return Error::New("the account has no token key");
  key += secret;

  using namespace std::chrono;
  // exp is Unix seconds: now plus validFor, so a validFor of 3600 expires one hour from now.
  int64_t exp = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() +
                validFor.count();
  json::Value claims = {{"collectionId", c.id},
                        {"exp", exp},
                        {"id", account.Id()},
                        {"refreshable", false},
                        {"type", "auth"}};
  std::string signing = base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + base64URL(claims.dump());

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &macLen)) {
    return Error::New("failed to sign the token");
  }
  // The 32-byte SHA-256 MAC encodes to 43 characters.
  return signing + "." + base64URL(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace ormund::core

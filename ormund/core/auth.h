// The host's account collections as the rest of the host sees them: their names, the options of
// an account collection (kept in its definition's "options" object), and the auth token.
// Tokens: NewAuthToken makes a signed token for an account record through the installed
// TokenMaker; the default one is an HS256 JWT ({"collectionId","exp","id","refreshable","type"})
// signed with the account's tokenKey followed by the collection's auth-token secret, so that
// changing either invalidates the account's tokens. The authentication code may install its own
// maker with SetTokenMaker at start-up.
// Threads: the free functions are thread-safe; SetTokenMaker is meant for start-up.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "ormund/util/result.h"

namespace ormund::records {
class Collection;
class Record;
}  // namespace ormund::records

namespace ormund::core {

class App;

inline constexpr std::string_view kSuperusers = "_superusers";
inline constexpr std::string_view kUsers = "users";
inline constexpr std::string_view kOtps = "_otps";
// The placeholder account made for the first start of the dashboard; it is not an administrator
// anyone can sign in as (its password is random and never shown).
inline constexpr std::string_view kInstallerEmail = "__hxinstaller@example.com";

struct AuthOptions {
  bool passwordAuth = true;
  bool otpEnabled = false;
  int otpLength = 8;
  int otpDuration = 180;  // seconds
  int authTokenDuration = 86400;
  std::string authTokenSecret;
};

// The options of an account collection; missing members keep the defaults above.
AuthOptions ReadAuthOptions(const records::Collection& c);

using TokenMaker = std::function<Result<std::string>(const records::Record& account,
                                                     std::chrono::seconds validFor)>;
void SetTokenMaker(TokenMaker maker);

// A token for the account valid for the given duration (see the header comment).
Result<std::string> NewAuthToken(const records::Record& account, std::chrono::seconds validFor);

// The default maker: an HS256 JWT with the claims above.
Result<std::string> NewHS256AuthToken(const records::Record& account, std::chrono::seconds validFor);

}  // namespace ormund::core

// The account lookup and password check of a login with password.
// Callers: the auth-with-password route. Thread-safe: reads through the record store.
#pragma once

#include <string_view>

#include "ormund/auth/options.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}
namespace ormund::records {
class Collection;
class Record;
}  // namespace ormund::records

namespace ormund::auth {

// The account an identity names. With identityField given, only that field is searched (it must be
// one of opts.identityFields; the caller checks). Otherwise: by "email" when the identity has the
// form of an e-mail address and "email" is an identity field, else by each identity field in turn.
// An e-mail address matches without regard to letter case. db::ErrNoRows when there is none.
Result<records::Record> FindByIdentity(core::App& app, const records::Collection& c,
                                       const AuthOptions& opts, std::string_view identity,
                                       std::string_view identityField = {});

// True when plain is the account's password (bcrypt, constant-time comparison).
bool CheckAccountPassword(const records::Record& account, std::string_view plain);

}  // namespace ormund::auth

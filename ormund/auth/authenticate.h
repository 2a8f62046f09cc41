// The authentication step of the request chain, filled from here: NewTokenResolver gives the
// http::TokenResolver that turns the token of the "Authorization" header into the account it
// names (ev.auth) and keeps the loaded account record on the request for later steps (access rules
// that read @request.auth.*, the auth APIs). A token that fails leaves the request anonymous.
//
// Wiring (at serve time, where the router's standard chain is set up):
//   http::ChainOptions opts; ...; opts.tokenResolver = auth::NewTokenResolver(app);
//   http::UseStandardChain(router, opts);
//
// Thread-safe: the resolver holds only the App and is called concurrently.
#pragma once

#include <memory>

#include "ormund/http/middlewares.h"

namespace ormund::core {
class App;
}
namespace ormund::records {
class Record;
}

namespace ormund::auth {

http::TokenResolver NewTokenResolver(core::App& app);

// The account record of an authenticated request, or nullptr for an anonymous one.
std::shared_ptr<const records::Record> AuthRecord(const http::RequestEvent& ev);
// Puts an account on the request (ev.auth and the record), as the resolver does.
void SetAuthRecord(http::RequestEvent& ev, std::shared_ptr<const records::Record> account);

}  // namespace ormund::auth

// The auth routes of account collections (type "auth"):
//   POST /api/collections/{collection}/auth-with-password   identity, password, identityField
//   POST /api/collections/{collection}/auth-refresh         a new token for the signed-in account
//   GET  /api/collections/{collection}/auth-methods         which login methods are on
// and the host's token seam: binding installs the tokens of ormund/auth as core::NewAuthToken's, so
// the installer link and the authentication step speak the same tokens.
// Callers: NewRouter. Threads: handlers are stateless.
#pragma once

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindRecordAuthApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

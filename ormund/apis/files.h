// The file routes:
//   GET  /api/files/{collection}/{recordId}/{filename}   a file of a record's file field, with the
//        protected-field rule (a file token of an account that passes the view rule), `download`,
//        and the conditional and range handling of static content; `thumb` is ignored
//   POST /api/files/token                                 a file token for the signed-in account
// Callers: NewRouter. Threads: handlers are stateless.
#pragma once

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindFileApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

// The health check: GET /api/health answers 200 {"message":"API is healthy.","code":200,"data":{}}
// once the server is listening (HEAD gets the same status without body).
// Callers: NewRouter. Threads: the handler is stateless.
#pragma once

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindHealthApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

// The health check: GET /api/health answers 200 {"message":"API is healthy.","code":200,"data":{}}
// once the server is listening (HEAD gets the same status without body). A non-empty `notes`
// result (a JSON object text) becomes the reply's data: the serve command reports TLS certificates
// that could not be obtained this way.
// Callers: NewRouter. Threads: the handler is stateless; notes may be called from any thread.
#pragma once

#include <functional>
#include <string>

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindHealthApi(core::App& app, http::Router& router, std::function<std::string()> notes = nullptr);

}  // namespace ormund::apis

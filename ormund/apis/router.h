// NewRouter: the host's router as the serve command builds it: the standard request chain
// (CORS with the allowed origins, request log, crash recovery, auth, security headers, rate
// limit, body limit) and the host's API routes under /api: health, records, batch, files, auth,
// collections, logs, settings and backups. Building it fails when the stored settings cannot be
// read (a missing or wrong encryption key), so nothing can store defaults over them.
// Callers: the serve command (and tests that need the host's routes). Threads: build on one
// thread; the router is read-only once built.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ormund/http/router.h"
#include "ormund/util/result.h"

namespace ormund::core {
class App;
}

namespace ormund::apis {

struct RouterOptions {
  std::vector<std::string> allowedOrigins{"*"};
  // The health reply's data when it returns a JSON object text; "" for the plain {}.
  std::function<std::string()> healthNotes;
};

// The app must be bootstrapped and outlive the router.
Result<std::unique_ptr<http::Router>> NewRouter(core::App& app, const RouterOptions& opts);

}  // namespace ormund::apis

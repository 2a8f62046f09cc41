// The log routes, for superusers (entries of the `_logs` table of auxiliary.db):
//   GET /api/logs          list (page, perPage, sort, filter, skipTotal over id, level, message,
//                          created and data.<key>...; newest first by default)
//   GET /api/logs/stats    entries per hour, [{"date":"2025-11-24 13:00:00.000Z","total":3}, ...],
//                          oldest first, with the same filter
//   GET /api/logs/{id}     one entry
// Callers: NewRouter. Threads: handlers are stateless.
#pragma once

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindLogsApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

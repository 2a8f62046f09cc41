// The collection management routes, for superusers (the dashboard uses them):
//   GET    /api/collections                          list (page, perPage, sort, filter, skipTotal
//                                                    over id, name, type, system, created, updated)
//   GET    /api/collections/{collection}             view
//   POST   /api/collections                          create from a definition
//   PATCH  /api/collections/{collection}             update with the members given
//   DELETE /api/collections/{collection}             delete
//   DELETE /api/collections/{collection}/truncate    delete every record (with cascades and files)
// Definitions are shown with the token secrets of account collections blanked; an update that
// leaves a secret blank keeps the stored one. With automigrate on (migrations::RegisterCommand),
// each create, update and delete then writes its migration file and history row; a failure there
// only reaches the request log, the change itself stays.
// Callers: NewRouter. Threads: handlers are stateless.
#pragma once

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindCollectionApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

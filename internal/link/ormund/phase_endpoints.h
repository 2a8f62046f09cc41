// The two phase endpoints: POST /api/custom/links/{id}/phase/advance runs a link's current phase
// (or starts it on the first phase of the order), POST /api/custom/links/{id}/phase/rerun runs its
// last completed phase again. 200 with the link's JSON (the `fields` query parameter picks
// members), or 400 with {"message": <the error's text, unchanged>} (503 when the link's lock across
// nodes was lost while its phase ran, processor::ErrLockLost; the error reply's own rules first, so a
// lost database connection is its standard 503). Each request writes "[PHASE]"
// lines at debug level. The handlers read no body and no query parameter of their own.
// Threads: the handlers keep no state; requests run them concurrently (the API serialises work on
// one link).
#pragma once

#include <memory>

#include "internal/processor/api.h"
#include "ormund/http/router.h"

namespace ormund::log {
class Logger;
}

namespace links::host {

inline constexpr char kAdvancePath[] = "/api/custom/links/{id}/phase/advance";
inline constexpr char kRerunPath[] = "/api/custom/links/{id}/phase/rerun";

// logger and api must outlive the handlers.
ormund::http::Handler AdvanceHandler(ormund::log::Logger& logger,
                                       std::shared_ptr<processor::API> api);
ormund::http::Handler RerunHandler(ormund::log::Logger& logger,
                                     std::shared_ptr<processor::API> api);

// Adds both POST routes to the router (before it is built).
void RegisterPhaseRoutes(ormund::http::Router& router, ormund::log::Logger& logger,
                         std::shared_ptr<processor::API> api);

}  // namespace links::host

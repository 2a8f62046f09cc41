/*
 * Builds both phase handlers from one template, phaseHandler, which varies only in the API member
 * it calls and its two log lines. Each request takes the id from the path, calls the API, checks
 * that the record is a Link, and replies with the link's JSON or with an error reply.
 */
#include "internal/link/ormund/phase_endpoints.h"

#include "internal/link/model.h"
#include "ormund/http/errors.h"
#include "ormund/http/request_event.h"
#include "ormund/log/logger.h"

namespace links::host {

namespace http = ormund::http;
using ormund::Error;

namespace {

using Call = ormund::Result<processor::RecordPtr> (processor::API::*)(const std::string&);

http::Handler phaseHandler(ormund::log::Logger& logger, std::shared_ptr<processor::API> api,
                           Call call, const char* startLine, const char* successLine) {
  // logger is captured by reference; the api pointer is moved into the closure and shared from
  // there.
  return [&logger, api = std::move(api), call, startLine,
          successLine](http::RequestEvent& e) -> Error {
    std::string id = e.PathValue("id");
    // startLine is a format with one %s, filled with the id from the path.
    logger.Debug(ormund::Sprintf(startLine, id));
    auto record = ((*api).*call)(id);
    Error err = record ? Error() : record.error();
    // A record of any other type counts as an error, so MarshalJSON below runs only on a Link.
    const Link* l = record ? dynamic_cast<const Link*>(record->get()) : nullptr;
    if (!err && !l) err = Error::New("phase endpoint: the record is not a link");
    if (err) {
      logger.Debug(ormund::Sprintf("[PHASE] Error: %v", err.Text()));
      // Answered here rather than returned, so the request chain sees the call as it always has.
      // A lost lock is the service's fault, not the request's: the same call may succeed again.
      const auto kind = ormund::Is(err, processor::ErrLockLost) ? http::ErrorKind::kServiceUnavailable
                                                                : http::ErrorKind::kBadRequest;
      http::WriteErrorReply(e, http::NewMessageOnlyError(kind, err));
      return Error();
    }
    logger.Debug(successLine);
    return e.JSON(200, l->MarshalJSON());
  };
}

}  // namespace

http::Handler AdvanceHandler(ormund::log::Logger& logger, std::shared_ptr<processor::API> api) {
  return phaseHandler(logger, std::move(api), &processor::API::Advance,
                      "[PHASE] Advancing link %s", "[PHASE] Advance success");
}

http::Handler RerunHandler(ormund::log::Logger& logger, std::shared_ptr<processor::API> api) {
  return phaseHandler(logger, std::move(api), &processor::API::Rerun,
                      "[PHASE] Rerunning last phase for link %s", "[PHASE] Rerun success");
}

void RegisterPhaseRoutes(http::Router& router, ormund::log::Logger& logger,
                         std::shared_ptr<processor::API> api) {
  // The first handler gets a copy of api and the second gets the moved original, so both share one
  // API.
  router.POST(kAdvancePath, AdvanceHandler(logger, api));
  router.POST(kRerunPath, RerunHandler(logger, std::move(api)));
}

}  // namespace links::host

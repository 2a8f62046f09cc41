// The batch route: POST /api/batch with {"requests":[{"method","url","body","headers"}...]} runs
// record creates (POST .../records), upserts (PUT .../records; an update when the body's "id"
// names an existing record), updates (PATCH .../records/{id}) and deletes (DELETE .../records/{id})
// in one transaction of data.db, all or nothing. Each request runs through the records API's own
// handlers with the caller's account, so every collection's rules and body limits apply to it as
// to a single request. The reply lists each request's {"status","body"} in order; the first
// failing request ends the batch, nothing is written, and the 400 reply "Batch transaction
// failed." names it in data.requests.<index> with its error reply as "response".
// Off until the settings turn it on (403 "Batch requests are not allowed."); the settings also
// limit the number of requests, the time the whole batch may take and the size of its body.
// Callers: NewRouter. Threads: batches run concurrently up to the data file's one writer, which
// each holds for its whole run.
#pragma once

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindBatchApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

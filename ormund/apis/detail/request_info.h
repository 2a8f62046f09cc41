// Private to ormund/apis; include the Bind*Api headers instead.
// The RequestInfo of an HTTP request: its account, method, and lookups of its query parameters and
// headers (read from the request only when a rule asks for them).
// Threads: the info belongs to the request's thread, like the event it borrows.
#pragma once

#include <nlohmann/json.hpp>

#include "ormund/query/request_info.h"

namespace ormund::http {
class RequestEvent;
}

namespace ormund::apis::detail {

// The info of a request; ev must outlive it.
query::RequestInfo MakeRequestInfo(const http::RequestEvent& ev);

}  // namespace ormund::apis::detail

// The records API: list, view, create, update and delete of the records of any collection, under
// /api/collections/{collection}/records, with the collection's access rules (null: superusers
// only; "": everyone; otherwise a filter the records must match, evaluated in SQL), paging, sort,
// filter, expand, field picking and skipTotal; create and update read JSON, multipart (with file
// uploads) or urlencoded bodies within the collection's body limit.
// Concurrent creates are saved in groups (one transaction, a savepoint each: detail/create_group.h).
// Callers: NewRouter. Threads: handlers are called concurrently; the shared state is the tracker
// of empty filtered searches and the create group's queue, each behind its own mutex.
#pragma once

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindRecordCrudApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

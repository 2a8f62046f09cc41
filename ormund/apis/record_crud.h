// The records API: list, view, create, update and delete of the records of any collection, under
// /api/collections/{collection}/records, with the collection's access rules (null: superusers
// only; "": everyone; otherwise a filter the records must match, evaluated in SQL), paging, sort,
// filter, expand, field picking and skipTotal; create and update read JSON, multipart (with file
// uploads) or urlencoded bodies within the collection's body limit.
// Concurrent creates are saved in groups (one transaction, a savepoint each: detail/create_group.h).
// Callers: NewRouter. Threads: handlers are called concurrently; the shared state is the tracker
// of empty filtered searches and the create group's queue, each behind its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "ormund/http/router.h"

namespace ormund::core {
class App;
}

namespace ormund::apis {

void BindRecordCrudApi(core::App& app, http::Router& router);

// The record routes' handlers for the batch route, which runs them on the thread that holds its
// own transaction: their creates are saved straight into that transaction instead of a group.
// The handlers read the path values "collection" and "id" and the body of the event they get.
struct RecordHandlers {
  http::Handler view, create, update, remove;
  // The body limit of a create or update of the collection (0 when there is no such collection).
  std::function<uint64_t(std::string_view collection)> bodyLimit;
};
RecordHandlers NewRecordHandlers(core::App& app);

}  // namespace ormund::apis

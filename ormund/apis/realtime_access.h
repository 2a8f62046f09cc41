// The access check of the realtime broker over the records API's rules: a change of a record is
// shown to a client when the collection's list rule (collection topic) or view rule (record topic)
// admits the client's account, evaluated as the records API does (superusers pass every rule, a
// null rule admits only superusers, an empty one everyone, a filter must match the stored record).
// The record JSON is written as the records API shows it to that account (hidden fields left out).
// A delete is shown, for a rule that is a filter, to superusers only: the record is gone, so the
// filter cannot be checked against the stored row any more.
// Callers: the realtime route's set-up. Thread-safe: reads the cached collections and data.db.
#pragma once

#include "ormund/realtime/broker.h"

namespace ormund::core {
class App;
}

namespace ormund::apis {

realtime::AccessFunc NewRealtimeAccess(core::App& app);

}  // namespace ormund::apis

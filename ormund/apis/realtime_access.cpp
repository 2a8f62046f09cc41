/*
 * Builds the broker's access function. For a client's account and a changed record it returns the
 * record's JSON as that account may see it, or std::nullopt to withhold the change. The
 * collection's rules are looked up again on every call.
 */
#include "ormund/apis/realtime_access.h"

#include "ormund/apis/detail/record_json.h"
#include "ormund/apis/detail/request_info.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/query/record_query.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"

namespace ormund::apis {

realtime::AccessFunc NewRealtimeAccess(core::App& app) {
  return [&app](const realtime::AuthPtr& auth, bool viewRule, records::ChangeAction action,
                const records::Record& r) -> std::optional<std::string> {
    // The rules as they are now, not as they were when the record was loaded.
    auto c = app.Records().FindCachedCollection(r.collection().id);
    if (!c.ok()) return std::nullopt;
    const query::CollectionPtr& coll = *c;
    query::RequestInfo info;
    info.auth = auth;
    info.method = "GET";
    info.context = "realtime";
    // viewRule selects the view rule (record topic); otherwise the list rule (collection topic) is
    // used.
    const std::optional<std::string>& rule = viewRule ? coll->viewRule : coll->listRule;
    if (!info.IsSuperuser()) {
      if (!rule) return std::nullopt;
      if (!rule->empty()) {
        if (action == records::ChangeAction::Delete) return std::nullopt;
        // The changed record is passed so the rule can be resolved against it.
        auto cond = query::RuleCondition(app, coll, rule, info, &r);
        if (!cond.ok()) return std::nullopt;
        if (*cond) {
          bool match = false;
          Error err = app.DataDB().Read([&](db::Conn& conn) -> Error {
            auto m = query::RecordMatches(conn, coll, r.Id(), {**cond});
            if (!m.ok()) return m.error();
            match = *m;
            return Error();
          });
          // A read error withholds the change, just like a failed match.
          if (err || !match) return std::nullopt;
        }
      }
    }
    detail::RecordWriter w(r.collection(), info);
    return w.Write(r);
  };
}

}  // namespace ormund::apis

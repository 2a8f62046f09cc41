// The identifiers of filters, sorts and access rules over a collection's records:
//   field                      a column of the record ("status"); a multi-value field gives its
//                              items; modifiers ":length", ":each", ":lower"
//   rel.field, rel.rel2.field  through relation fields (single or multiple) to related records
//   coll_via_rel.field         back through a relation field of another collection
//   json.key.0.sub             inside a json field
//   @request.auth.id, @request.auth.<field>[.<path>], @request.auth.collectionId/Name
//   @request.query.<name>, @request.headers.<name> (lower case, "-" as "_"), @request.method,
//   @request.context, @request.body.<field> (":isset", ":changed", ":length", ":each", ":lower")
//   @collection.<name>[:alias].<path>   any record of another collection (joined; the same alias
//                              refers to the same record across one condition)
//   @rowid                     the row id (sorting)
// Hidden fields resolve only with allowHidden (access rules, superusers).
// Thread-safe: a resolver is used by one compile on one thread; it reads the store's cache.
#pragma once

#include <memory>
#include <string>

#include "ormund/filter/filter.h"
#include "ormund/query/request_info.h"

namespace ormund::records {
class Collection;
class Record;
class Store;
}  // namespace ormund::records

namespace ormund::query {

using filter::IdentResolver;
using filter::Resolved;
using filter::Scope;
using filter::SqlPart;

struct ResolverOptions {
  bool allowHidden = false;
  const RequestInfo* info = nullptr;          // null: every @request.* is null
  const records::Record* current = nullptr;   // the stored record an update starts from
};

// Resolves identifiers over records of c, whose table the statement names as its plain (quoted)
// table name.
IdentResolver NewRecordResolver(records::Store& store, std::shared_ptr<const records::Collection> c,
                                ResolverOptions opts);

// "\"links\"": how statements built here name a collection's table.
std::string TableRef(const records::Collection& c);

}  // namespace ormund::query

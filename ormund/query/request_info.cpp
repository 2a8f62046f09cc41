/*
 * Answers two questions about the request's account: whether it belongs to the superusers
 * collection, and what its id is.
 */
#include "ormund/query/request_info.h"

#include "ormund/core/auth.h"
#include "ormund/records/record.h"

namespace ormund::query {

bool RequestInfo::IsSuperuser() const {
  return auth && auth->collection().name == core::kSuperusers;
}

std::string RequestInfo::AuthId() const { return auth ? auth->Id() : std::string(); }

}  // namespace ormund::query

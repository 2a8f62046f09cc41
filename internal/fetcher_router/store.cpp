/*
 * Defines the route store interface's virtual destructor out of line.
 */
#include "internal/fetcher_router/store.h"

namespace fetcher_router {

Store::~Store() = default;

}  // namespace fetcher_router

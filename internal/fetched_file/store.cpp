/*
 * Defines the interface's virtual destructor out of line.
 */
#include "internal/fetched_file/store.h"

namespace fetched_file {

Store::~Store() = default;

}  // namespace fetched_file

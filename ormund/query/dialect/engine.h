// The engine a dialect speaks for: the database layer's own enumeration.
#pragma once

#include "ormund/db/engine.h"

namespace ormund::query {

using Engine = db::Engine;

}  // namespace ormund::query

// The database engines the host can keep its data in. Thread-safe: a plain value.
#pragma once

namespace ormund::query {

enum class Engine { Sqlite, Postgres };

}  // namespace ormund::query

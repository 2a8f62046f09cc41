// The database engines the host can keep its data in. Thread-safe: a plain value.
#pragma once

namespace ormund::db {

// The engine a Database (or one of its connections) runs on.
enum class Engine { Sqlite, Postgres };

}  // namespace ormund::db

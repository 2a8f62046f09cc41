#include "ormund/query/dialect/dialect.h"

namespace ormund::query {

const Dialect& DialectFor(Engine engine) {
  return engine == Engine::Postgres ? PostgresDialect() : SqliteDialect();
}

// Every database is SQLite until the engine of an open database can be asked; these two are the
// only places that answer the question.
const Dialect& DialectOf(const db::Database&) { return DialectFor(Engine::Sqlite); }
const Dialect& DialectOf(const db::Conn&) { return DialectFor(Engine::Sqlite); }

}  // namespace ormund::query

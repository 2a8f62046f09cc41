#include "ormund/query/dialect/dialect.h"

#include "ormund/db/database.h"

namespace ormund::query {

const Dialect& DialectFor(Engine engine) {
  return engine == Engine::Postgres ? PostgresDialect() : SqliteDialect();
}

// The only places that ask which engine a database or connection runs on.
const Dialect& DialectOf(const db::Database& db) { return DialectFor(db.engine()); }
const Dialect& DialectOf(const db::Conn& conn) { return DialectFor(conn.engine()); }

}  // namespace ormund::query

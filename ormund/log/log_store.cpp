#include "ormund/log/log_store.h"

namespace ormund::log {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS _logs (
  id      TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL,
  level   INTEGER DEFAULT 0 NOT NULL,
  message TEXT DEFAULT '' NOT NULL,
  data    JSON DEFAULT '{}' NOT NULL,
  created TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_logs_level ON _logs (level);
CREATE INDEX IF NOT EXISTS idx_logs_created ON _logs (created);
CREATE INDEX IF NOT EXISTS idx_logs_created_hour ON _logs (strftime('%Y-%m-%d %H:00:00', created));
DROP INDEX IF EXISTS idx_logs_message;
)sql";
// Indexes: created serves the newest-first listing and the retention clean-up, the hour form the
// counts per hour, level the usual filter. Messages are searched by substring, which no index
// serves, while an index over them made every request's row land at a random place of it (the
// URL is in the message); files made before keep no such index.


}  // namespace

Result<std::shared_ptr<LogStore>> LogStore::Open(db::Database& db) {
  Error err = db.Write([](db::Tx& tx) { return tx.conn().ExecScript(kSchema); });
  if (err) return Error::Wrap("creating the _logs table", err);
  return std::shared_ptr<LogStore>(new LogStore(db));
}

Error LogStore::Write(const std::vector<Entry>& batch) {
  if (batch.empty()) return {};
  return db_.Write([&](db::Tx& tx) -> Error {
    auto st = tx.Prepare(
        "INSERT INTO _logs (id, level, message, data, created) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st.ok()) return st.error();
    for (const Entry& e : batch) {
      st->Reset();
      st->BindText(1, e.id)
          .BindInt(2, e.level)
          .BindText(3, e.message)
          .BindText(4, DataJSON(e.data))
          .BindText(5, e.created.StoredForm());
      if (Error err = st->Exec()) return err;
    }
    return Error();
  });
}

Error LogStore::DeleteOlderThan(Time cutoff) {
  return db_.Write([&](db::Tx& tx) {
    return tx.Exec("DELETE FROM _logs WHERE created < ?1", {db::Value(cutoff.StoredForm())});
  });
}

}  // namespace ormund::log

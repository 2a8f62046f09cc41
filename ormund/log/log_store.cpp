#include "ormund/log/log_store.h"

#include <cstring>

#include "ormund/query/dialect/dialect.h"

namespace ormund::log {

namespace {

std::string schema(const query::Dialect& d) {
  using query::ColumnType;
  const std::string text(d.Type(ColumnType::Text));
  return "\nCREATE TABLE IF NOT EXISTS _logs (\n"
         "  id      " + text + " PRIMARY KEY DEFAULT " + std::string(d.RandomIdDefault()) + " NOT NULL,\n"
         "  level   " + std::string(d.Type(ColumnType::Integer)) + " DEFAULT 0 NOT NULL,\n"
         "  message " + text + " DEFAULT '' NOT NULL,\n"
         "  data    " + std::string(d.Type(ColumnType::Json)) + " DEFAULT '{}' NOT NULL,\n"
         "  created " + text + " DEFAULT " + std::string(d.NowDefault()) + " NOT NULL" +
         std::string(d.RowIdColumnDef()) +
         "\n);\n"
         "CREATE INDEX IF NOT EXISTS idx_logs_created ON _logs (created);\n"
         "DROP INDEX IF EXISTS idx_logs_level;\n"
         "DROP INDEX IF EXISTS idx_logs_created_hour;\n"
         "DROP INDEX IF EXISTS idx_logs_message;\n";
}
// One index besides the id's: created, which serves the newest-first listing (a filter, on the
// level or anything else, is checked along it), the counts per hour (which walk it in order) and
// the retention clean-up. Every index costs each request's row an insert, so there are no others:
// one over the level spared a level filter's count a walk of the table, which the unfiltered
// count makes anyway; messages are searched by substring, which no index serves; one over the
// hour form spared the counts a sort while it formatted a date for every row stored. Files made
// before drop them.

// Rows per INSERT statement: a batch goes in chunks of 64 rows, the rest in the powers of two it
// is made of, so at most seven statements are ever prepared.
constexpr size_t kMaxChunk = 64;

// "INSERT INTO _logs (...) VALUES (?,?,?,?,?), ..." for n rows.
const std::string& insertSQL(size_t n) {
  static const auto* texts = [] {
    auto* t = new std::string[kMaxChunk + 1];
    for (size_t k = 1; k <= kMaxChunk; k *= 2) {
      t[k] = "INSERT INTO _logs (id, level, message, data, created) VALUES ";
      for (size_t i = 0; i < k; ++i) t[k] += i ? ",(?,?,?,?,?)" : "(?,?,?,?,?)";
    }
    return t;
  }();
  return texts[n];
}

constexpr size_t kStoredTimeSize = 24;  // "2025-11-24 13:41:31.123Z", years 0000 to 9999

// The stored form of entry times, which mostly fall in the same second as the one before: the
// text of a second is made once and only its milliseconds change. A view it gives is valid until
// the next call.
class StoredTimes {
 public:
  std::string_view Form(Time t) {
    if (t.IsZero()) return {};
    const int64_t ns = t.UnixNanos();
    const int64_t sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    if (!valid_ || sec != second_) {
      text_ = t.StoredForm();
      valid_ = text_.size() == kStoredTimeSize;  // other years take the general form every time
      second_ = sec;
      if (!valid_) return text_;
    }
    const int64_t ms = (ns - sec * 1000000000) / 1000000;
    text_[20] = static_cast<char>('0' + ms / 100);
    text_[21] = static_cast<char>('0' + ms / 10 % 10);
    text_[22] = static_cast<char>('0' + ms % 10);
    return text_;
  }

 private:
  std::string text_;
  int64_t second_ = 0;
  bool valid_ = false;
};

}  // namespace

Result<std::shared_ptr<LogStore>> LogStore::Open(db::Database& db) {
  Error err = db.Write([](db::Tx& tx) { return tx.conn().ExecScript(schema(query::DialectOf(tx.conn()))); });
  if (err) return Error::Wrap("creating the _logs table", err);
  return std::shared_ptr<LogStore>(new LogStore(db));
}

// Inserts the rows of batch in the open transaction.
Error LogStore::insert(db::Tx& tx, std::span<const Entry> batch) {
  StoredTimes times;
  char created[kMaxChunk][kStoredTimeSize];  // the rows' times, bound without a copy
  size_t done = 0;
  while (done < batch.size()) {
    size_t n = kMaxChunk;
    while (n > batch.size() - done) n /= 2;
    auto st = tx.Prepare(insertSQL(n));
    if (!st.ok()) return st.error();
    for (size_t i = 0; i < n; ++i) {
      const Entry& e = batch[done + i];
      const int p = static_cast<int>(i) * 5 + 1;
      st->BindTextRef(p, e.id)
          .BindInt(p + 1, e.level)
          .BindTextRef(p + 2, e.message)
          .BindTextRef(p + 3, e.data);
      std::string_view t = times.Form(e.created);
      if (t.size() == kStoredTimeSize) {
        std::memcpy(created[i], t.data(), kStoredTimeSize);
        st->BindTextRef(p + 4, std::string_view(created[i], kStoredTimeSize));
      } else {
        st->BindText(p + 4, t);
      }
    }
    if (Error err = st->Exec()) return err;
    done += n;
  }
  return Error();
}

Error LogStore::Write(std::span<const Entry> batch) {
  if (batch.empty()) return {};
  return db_.Write([&](db::Tx& tx) { return insert(tx, batch); });
}

Error LogStore::WriteBatches(std::span<const std::span<const Entry>> batches, size_t& stored) {
  stored = 0;
  if (batches.empty()) return {};
  Error err = db_.Write([&](db::Tx& tx) -> Error {
    for (const auto& batch : batches) {
      if (Error e = insert(tx, batch)) return e;
    }
    return Error();
  });
  if (!err) stored = batches.size();
  return err;
}

Error LogStore::DeleteOlderThan(Time cutoff) {
  return db_.Write([&](db::Tx& tx) {
    return tx.Exec("DELETE FROM _logs WHERE created < ?1", {db::Value(cutoff.StoredForm())});
  });
}

}  // namespace ormund::log

#include "ormund/query/record_page.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/query/record_resolver.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"

namespace ormund::query {

namespace {

// Pages reaching further than this keep SQLite's sort (the kept keys would grow with them).
constexpr int64_t kMaxKept = 2000;

struct SortColumn {
  std::string sql;  // "\"links\".\"created\""
  bool descending = false;
};

// The order when it is one plain column of c's table ("\"t\".\"col\" ASC|DESC", no parameters).
std::optional<SortColumn> singleColumn(const records::Collection& c, const SqlPart& orderBy) {
  if (!orderBy.args.empty()) return std::nullopt;
  std::string_view s = orderBy.sql;
  SortColumn out;
  if (s.size() > 5 && s.substr(s.size() - 5) == " DESC") {
    out.descending = true;
    s.remove_suffix(5);
  } else if (s.size() > 4 && s.substr(s.size() - 4) == " ASC") {
    s.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  const std::string prefix = TableRef(c) + ".\"";
  if (s.substr(0, prefix.size()) != prefix || s.back() != '"') return std::nullopt;
  std::string_view name = s.substr(prefix.size(), s.size() - prefix.size() - 1);
  if (!db::IsSafeIdent(name) || !c.FieldByName(name)) return std::nullopt;
  out.sql = std::string(s);
  return out;
}

// A value as SQLite orders it: NULL, then numbers, then text (bytes), then blobs (bytes).
struct KeyView {
  db::Value::Type type = db::Value::Type::Null;
  int64_t i = 0;
  double d = 0;
  std::string_view bytes;
};

KeyView columnKey(const db::Stmt& st, int col) {
  KeyView k;
  k.type = st.ColumnType(col);
  switch (k.type) {
    case db::Value::Type::Int: k.i = st.ColumnInt(col); break;
    case db::Value::Type::Real: k.d = st.ColumnReal(col); break;
    case db::Value::Type::Text: k.bytes = st.ColumnText(col); break;
    case db::Value::Type::Blob: k.bytes = st.ColumnBlob(col); break;
    case db::Value::Type::Null: break;
  }
  return k;
}

KeyView valueKey(const db::Value& v) {
  KeyView k;
  k.type = v.type();
  switch (k.type) {
    case db::Value::Type::Int: k.i = v.Int(); break;
    case db::Value::Type::Real: k.d = v.Real(); break;
    case db::Value::Type::Text:
    case db::Value::Type::Blob: k.bytes = v.Text(); break;
    case db::Value::Type::Null: break;
  }
  return k;
}

int rank(db::Value::Type t) {
  switch (t) {
    case db::Value::Type::Null: return 0;
    case db::Value::Type::Int:
    case db::Value::Type::Real: return 1;
    case db::Value::Type::Text: return 2;
    case db::Value::Type::Blob: return 3;
  }
  return 0;
}

template <class A, class B>
int cmp3(A a, B b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// SQLite's comparison of two values under the BINARY collation (the collation of every column
// the record store creates).
int compareKeys(const KeyView& a, const KeyView& b) {
  const int ra = rank(a.type), rb = rank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: {
      using T = db::Value::Type;
      if (a.type == T::Int && b.type == T::Int) return cmp3(a.i, b.i);
      if (a.type == T::Real && b.type == T::Real) return cmp3(a.d, b.d);
      // An integer against a real, exactly (as SQLite does with its long double).
      if (a.type == T::Int) return cmp3(static_cast<long double>(a.i), static_cast<long double>(b.d));
      return cmp3(static_cast<long double>(a.d), static_cast<long double>(b.i));
    }
    default: {
      const size_t n = std::min(a.bytes.size(), b.bytes.size());
      int c = n ? std::memcmp(a.bytes.data(), b.bytes.data(), n) : 0;
      if (c != 0) return c < 0 ? -1 : 1;
      return cmp3(a.bytes.size(), b.bytes.size());
    }
  }
}

struct Kept {
  db::Value key;
  int64_t rowid;
};

Result<RecordPage> onePass(db::Conn& conn, const CollectionPtr& c, const std::string& whereSql,
                           const std::vector<db::Value>& whereArgs, const SortColumn& key, int64_t limit,
                           int64_t offset) {
  const std::string table = TableRef(*c);
  // Rows come newest first for a descending order, oldest first otherwise: the kept set then
  // fills with good rows early and most later rows fail against its worst with one comparison.
  const Dialect& d = DialectOf(conn);
  const std::string rowidCol = d.RowId(table);
  auto st = conn.Prepare("SELECT " + rowidCol + ", " + key.sql + " FROM " + table + whereSql + " ORDER BY " + rowidCol +
                         " " + (key.descending ? "DESC" : "ASC"));
  if (!st.ok()) return st.error();
  st->BindAll(whereArgs);
  const size_t want = static_cast<size_t>(offset + limit);
  // a before b in the page's order.
  auto before = [&](const Kept& a, const Kept& b) {
    int cmp = compareKeys(valueKey(a.key), valueKey(b.key));
    if (key.descending) cmp = -cmp;
    return cmp != 0 ? cmp < 0 : a.rowid < b.rowid;
  };
  std::vector<Kept> kept;  // a heap whose front is the last in order
  kept.reserve(want + 1);
  RecordPage page;
  page.total = 0;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    page.total++;
    const int64_t rowid = st->ColumnInt(0);
    if (kept.size() == want) {
      int cmp = compareKeys(columnKey(*st, 1), valueKey(kept.front().key));
      if (key.descending) cmp = -cmp;
      if (cmp > 0 || (cmp == 0 && rowid > kept.front().rowid)) continue;
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.pop_back();
    }
    kept.push_back(Kept{st->Column(1), rowid});
    std::push_heap(kept.begin(), kept.end(), before);
  }
  std::sort_heap(kept.begin(), kept.end(), before);
  if (kept.size() <= static_cast<size_t>(offset)) return page;

  // The page's rows, in the page's order.
  std::string ids = "[";
  for (size_t i = static_cast<size_t>(offset); i < kept.size(); i++) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(kept[i].rowid);
  }
  ids += ']';
  auto rows = conn.Prepare("SELECT " + SelectList(*c) + " FROM (SELECT value AS __k, key AS __n FROM " +
                           d.JsonEach("?") + ") __p" + std::string(d.JoinInOrder()) + table + " ON " + rowidCol +
                           " = __p.__k ORDER BY __p.__n");
  if (!rows.ok()) return rows.error();
  rows->BindText(1, ids);
  auto items = ReadRecords(*rows, c, kept.size() - static_cast<size_t>(offset));
  if (!items.ok()) return items.error();
  page.items = std::move(*items);
  return page;
}

}  // namespace

Result<RecordPage> ListRecordPage(db::Conn& conn, const CollectionPtr& c, const std::vector<SqlPart>& where,
                                  const SqlPart& orderBy, int64_t limit, int64_t offset, bool count) {
  if (Error e = CheckTable(*c)) return e;
  auto key = singleColumn(*c, orderBy);
  if (key && offset + limit <= kMaxKept) {
    std::string whereSql;
    std::vector<db::Value> args;
    for (const auto& w : where) {
      if (w.sql.empty()) continue;
      whereSql += whereSql.empty() ? " WHERE (" : " AND (";
      whereSql += w.sql + ")";
      args.insert(args.end(), w.args.begin(), w.args.end());
    }
    const std::string table = TableRef(*c);
    const Dialect& d = DialectOf(conn);
    const std::string rowid = d.RowId(table);
    if (d.SortsEveryRow(conn, "SELECT " + rowid + " FROM " + table + whereSql + " ORDER BY " + orderBy.sql + ", " +
                                  rowid + " ASC " + std::string(d.LimitOffset()))) {
      // One snapshot for the pass and the read of the page (unless the caller's transaction is
      // one already).
      const bool own = !conn.InTransaction();
      if (own) {
        if (Error e = conn.Exec("BEGIN")) return e;
      }
      auto page = onePass(conn, c, whereSql, args, *key, limit, offset);
      if (own) (void)conn.Exec("COMMIT");
      if (page.ok() && !count) page->total = -1;
      return page;
    }
  }
  RecordPage page;
  if (count) {
    auto n = CountRecords(conn, c, where);
    if (!n.ok()) return n.error();
    page.total = *n;
  }
  auto items = QueryPage(conn, c, where, orderBy, limit, offset);
  if (!items.ok()) return items.error();
  page.items = std::move(*items);
  return page;
}

}  // namespace ormund::query

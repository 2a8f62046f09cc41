#include "ormund/query/record_page.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/query/page_cache.h"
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

// The statement of the pass: the matching rows' ids and keys, newest first for a descending order.
// Rows come newest first for a descending order, oldest first otherwise: the kept set then fills
// with good rows early and most later rows fail against its worst with one comparison.
std::string passSql(const Dialect& d, const records::Collection& c, const std::string& whereSql,
                    const SortColumn& key) {
  const std::string table = TableRef(c);
  const std::string rowidCol = d.RowId(table);
  return "SELECT " + rowidCol + ", " + key.sql + " FROM " + table + whereSql + " ORDER BY " + rowidCol + " " +
         (key.descending ? "DESC" : "ASC");
}

// The total of the matching rows and the row ids of the page, in the page's order.
Result<CachedPage> scanPage(db::Conn& conn, const std::string& sql, const std::vector<db::Value>& whereArgs,
                            const SortColumn& key, int64_t limit, int64_t offset) {
  auto st = conn.Prepare(sql);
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
  CachedPage page;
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
  for (size_t i = static_cast<size_t>(offset); i < kept.size(); i++) page.rowids.push_back(kept[i].rowid);
  return page;
}

// The rows of rowids, in that order.
Result<std::vector<records::Record>> readRows(db::Conn& conn, const CollectionPtr& c,
                                              const std::vector<int64_t>& rowids) {
  if (rowids.empty()) return std::vector<records::Record>{};
  const std::string table = TableRef(*c);
  std::string ids = "[";
  for (int64_t id : rowids) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  const Dialect& d = DialectOf(conn);
  auto rows = conn.Prepare("SELECT " + SelectList(*c) + " FROM (SELECT value AS __k, key AS __n FROM " +
                           d.JsonEach("?") + ") __p" + std::string(d.JoinInOrder()) + table + " ON " + d.RowId(table) +
                           " = __p.__k ORDER BY __p.__n");
  if (!rows.ok()) return rows.error();
  rows->BindText(1, ids);
  return ReadRecords(*rows, c, rowids.size());
}

// The key of a pass in the page cache: its statement, bound values, limit and offset.
std::string cacheKey(const std::string& sql, const std::vector<db::Value>& args, int64_t limit, int64_t offset) {
  std::string k = sql;
  for (const auto& v : args) {
    k += '\0';
    k += static_cast<char>('0' + static_cast<int>(v.type()));
    switch (v.type()) {
      case db::Value::Type::Null: break;
      case db::Value::Type::Int: k += std::to_string(v.Int()); break;
      case db::Value::Type::Real: {
        double d = v.Real();
        k.append(reinterpret_cast<const char*>(&d), sizeof d);
        break;
      }
      case db::Value::Type::Text:
      case db::Value::Type::Blob:
        k += std::to_string(v.Text().size());
        k += ':';
        k += v.Text();
        break;
    }
  }
  k += '\0';
  k += std::to_string(limit);
  k += ',';
  k += std::to_string(offset);
  return k;
}

// The connection's data version in its current read transaction (the dialect's statement).
Result<int64_t> dataVersion(db::Conn& conn, std::string_view sql) {
  auto st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error::New("no data version");
  return st->ColumnInt(0);
}

// The page by one pass, or from the page cache when this connection made it under the same data
// version. Runs in a read transaction of its own (one snapshot for the version, the pass and the
// page's rows). On the writer connection, or inside the caller's transaction, the pass always runs:
// a connection's data version does not count its own writes. On an engine without a data version
// the pass always runs.
Result<RecordPage> onePass(db::Conn& conn, const CollectionPtr& c, const std::string& whereSql,
                           const std::vector<db::Value>& whereArgs, const SortColumn& key, int64_t limit,
                           int64_t offset) {
  const std::string sql = passSql(DialectOf(conn), *c, whereSql, key);
  const bool own = !conn.InTransaction();
  if (own) {
    if (Error e = conn.Exec("BEGIN")) return e;
  }
  auto run = [&]() -> Result<RecordPage> {
    std::optional<int64_t> version;
    std::string ckey;
    std::optional<CachedPage> found;
    const std::string_view versionSql = DialectOf(conn).DataVersion();
    if (own && conn.reader() && !versionSql.empty()) {
      auto v = dataVersion(conn, versionSql);
      if (!v.ok()) return v.error();
      version = *v;
      ckey = cacheKey(sql, whereArgs, limit, offset);
      found = PageCache::Shared().Find(conn.id(), *version, ckey);
    }
    if (!found) {
      auto scanned = scanPage(conn, sql, whereArgs, key, limit, offset);
      if (!scanned.ok()) return scanned.error();
      found = std::move(*scanned);
      if (version) PageCache::Shared().Put(conn.id(), *version, ckey, *found);
    }
    RecordPage page;
    page.total = found->total;
    auto items = readRows(conn, c, found->rowids);
    if (!items.ok()) return items.error();
    page.items = std::move(*items);
    return page;
  };
  auto page = run();
  if (own) (void)conn.Exec("COMMIT");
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
      auto page = onePass(conn, c, whereSql, args, *key, limit, offset);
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

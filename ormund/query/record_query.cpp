/*
 * Builds and runs the SQL reads over one collection's table. CheckTable guards the names that are
 * spliced into the text. SelectList and RecordFromRow agree on one column order, which is the
 * collection's field order. QueryRecords, QueryPage, CountRecords and RecordMatches join
 * caller-given conditions with appendWhere and bind every argument in the order its placeholder
 * appears in the text. RuleCondition, FilterCondition and SortClause compile rule, filter and sort
 * text into SqlParts through a record resolver over the same collection, so their output can be
 * passed straight in as where or orderBy.
 */
#include "ormund/query/record_query.h"

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/query/record_resolver.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"

namespace ormund::query {

// Every name that later goes into SQL text unquoted by a parameter is checked here first. The
// empty Error returned on success is what the callers' if (Error e = ...) treats as no failure.
Error CheckTable(const records::Collection& c) {
  if (!db::IsSafeIdent(c.name)) return Errorf("invalid collection name %q", c.name);
  for (const auto& f : c.fields()) {
    if (!db::IsSafeIdent(f->name)) return Errorf("invalid field name %q", f->name);
  }
  return Error();
}

// Each column is qualified with the table name so it stays unambiguous when the statement joins
// another source, as QueryPage does with its inner page. The order produced here is the order
// RecordFromRow reads.
std::string SelectList(const records::Collection& c) {
  std::string table = db::QuoteIdent(c.name);
  std::string out;
  for (const auto& f : c.fields()) {
    if (!out.empty()) out += ", ";
    out += table;
    out += '.';
    out += db::QuoteIdent(f->name);
  }
  return out;
}

// Reads one column per field, in field order, starting at column first. A statement that puts
// other columns ahead of the select list passes their count as first.
records::Record RecordFromRow(const CollectionPtr& c, const db::Stmt& st, int first) {
  std::vector<records::FieldValue> values;
  values.reserve(c->fields().size());
  int col = first;
  for (const auto& f : c->fields()) values.push_back(f->FromColumn(st, col++));
  return records::Record::Loaded(c, std::move(values));
}

// Step yields false once the rows run out. An error part way through returns only the error, and
// the records already read are dropped.
Result<std::vector<records::Record>> ReadRecords(db::Stmt& st, const CollectionPtr& c, size_t expected) {
  std::vector<records::Record> out;
  out.reserve(expected);
  for (;;) {
    auto row = st.Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    out.push_back(RecordFromRow(c, st));
  }
  return out;
}

// The order of the checks matters. A superuser passes even a null rule, a null rule refuses
// everyone else, and an empty rule admits every record without a condition. Rules may name hidden
// fields, and current lets :changed compare a body value with the stored record.
Result<std::optional<SqlPart>> RuleCondition(core::App& app, const CollectionPtr& c,
                                             const std::optional<std::string>& rule,
                                             const RequestInfo& info, const records::Record* current) {
  if (info.IsSuperuser()) return std::optional<SqlPart>();
  if (!rule) return Error::New("only superusers may perform this action");
  if (rule->empty()) return std::optional<SqlPart>();
  ResolverOptions opts;
  opts.allowHidden = true;
  opts.info = &info;
  opts.current = current;
  auto cond = filter::CompileFilter(DialectOf(app.DataDB()), *rule, NewRecordResolver(app.Records(), c, opts));
  if (!cond.ok()) return Errorf("collection %s: rule: %w", c->name, cond.error());
  return std::optional<SqlPart>(std::move(*cond));
}

// Hidden fields resolve only for superusers, and the compile runs under the client filter limits.
Result<SqlPart> FilterCondition(core::App& app, const CollectionPtr& c, std::string_view filter,
                                const RequestInfo& info) {
  ResolverOptions opts;
  opts.allowHidden = info.IsSuperuser();
  opts.info = &info;
  return filter::CompileFilter(DialectOf(app.DataDB()), filter, NewRecordResolver(app.Records(), c, opts), {},
                               filter::kClientFilterLimits);
}

Result<SqlPart> SortClause(core::App& app, const CollectionPtr& c, std::string_view sort,
                           const RequestInfo& info) {
  ResolverOptions opts;
  opts.allowHidden = info.IsSuperuser();
  opts.info = &info;
  return filter::CompileOrder(DialectOf(app.DataDB()), sort, NewRecordResolver(app.Records(), c, opts));
}

namespace {

// Each non-empty condition is wrapped in parentheses so an OR inside one cannot escape the AND
// between them, and its arguments follow in the same order. For example {"a = ? OR b = ?", "", "c
// = ?"} gives " WHERE (a = ? OR b = ?) AND (c = ?)" with three arguments. When every condition is
// empty, no WHERE is written.
void appendWhere(std::string& sql, std::vector<db::Value>& args, const std::vector<SqlPart>& where) {
  bool first = true;
  for (const auto& w : where) {
    if (w.sql.empty()) continue;
    sql += first ? " WHERE (" : " AND (";
    sql += w.sql;
    sql += ')';
    args.insert(args.end(), w.args.begin(), w.args.end());
    first = false;
  }
}

}  // namespace

Result<std::vector<records::Record>> QueryRecords(db::Conn& conn, const CollectionPtr& c,
                                                  const std::vector<SqlPart>& where,
                                                  const SqlPart& orderBy, int64_t limit,
                                                  int64_t offset) {
  if (Error e = CheckTable(*c)) return e;
  std::string sql = "SELECT " + SelectList(*c) + " FROM " + db::QuoteIdent(c->name);
  std::vector<db::Value> args;
  appendWhere(sql, args, where);
  // The order arguments come after the where arguments because the ORDER BY text follows the WHERE
  // text.
  if (!orderBy.sql.empty()) {
    sql += " ORDER BY " + orderBy.sql;
    args.insert(args.end(), orderBy.args.begin(), orderBy.args.end());
  }
  // A limit of zero or less reads every match and ignores offset. Otherwise limit is bound before
  // offset, after all other arguments.
  if (limit > 0) {
    sql += " ";
    sql += DialectOf(conn).LimitOffset();
    args.emplace_back(limit);
    args.emplace_back(offset);
  }
  auto st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  // Room is made for at most 1000 records: limit 50 reserves 50, but limit 100000 reserves only
  // 1000.
  return ReadRecords(*st, c, limit > 0 ? static_cast<size_t>(std::min<int64_t>(limit, 1000)) : 0);
}

Result<std::vector<records::Record>> QueryPage(db::Conn& conn, const CollectionPtr& c,
                                               const std::vector<SqlPart>& where,
                                               const SqlPart& orderBy, int64_t limit, int64_t offset) {
  if (orderBy.sql.empty()) return QueryRecords(conn, c, where, orderBy, limit, offset);
  if (Error e = CheckTable(*c)) return e;
  // Sorting whole rows to keep a page of them copies every column of every matching row into the
  // sorter. Instead the inner query sorts and pages the row ids over the sort keys only; the outer
  // one then reads just the rows of the page. The outer loop runs over the page (CROSS JOIN keeps
  // that order of the loops), and sorting the page again costs a few rows only; it makes the
  // order of the reply not rest on the order in which the loop meets the rows.
  const Dialect& d = DialectOf(conn);
  const std::string table = TableRef(*c);
  const std::string rowid = d.RowId(table);
  // The row id is added as the last sort key so rows with equal keys keep one fixed order, and
  // consecutive pages neither repeat nor skip a row. For example, two records that both sort as
  // "a" come in row id order.
  const std::string order = orderBy.sql + ", " + rowid + " ASC";
  std::string sql = "SELECT " + SelectList(*c) + " FROM (SELECT " + rowid + " AS __k FROM " + table;
  std::vector<db::Value> args;
  appendWhere(sql, args, where);
  sql += " ORDER BY " + order + " " + std::string(d.LimitOffset()) + ") __p" + std::string(d.JoinInOrder()) + table +
         " ON " + rowid + " = __p.__k ORDER BY " + order;
  // The arguments follow the placeholders in text order: the where arguments inside the inner
  // query, the inner ORDER BY arguments, then limit and offset. The ORDER BY arguments come once
  // more for the outer sort, because the order text appears twice.
  args.insert(args.end(), orderBy.args.begin(), orderBy.args.end());
  args.emplace_back(limit);
  args.emplace_back(offset);
  args.insert(args.end(), orderBy.args.begin(), orderBy.args.end());
  auto st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  return ReadRecords(*st, c, static_cast<size_t>(std::min<int64_t>(limit, 1000)));
}

Result<int64_t> CountRecords(db::Conn& conn, const CollectionPtr& c, const std::vector<SqlPart>& where) {
  if (Error e = CheckTable(*c)) return e;
  std::string sql = "SELECT COUNT(*) FROM " + db::QuoteIdent(c->name);
  std::vector<db::Value> args;
  appendWhere(sql, args, where);
  auto st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  // If no row comes back, the count is 0.
  return *row ? st->ColumnInt(0) : 0;
}

SqlPart IdEquals(const records::Collection& c, std::string_view id) {
  // The id is bound as a parameter, and the column is qualified with the table name.
  return SqlPart{db::QuoteIdent(c.name) + ".\"id\" = ?", {db::Value(id)}};
}

// Only ids[from, to) are bound, so one id list can be bound in slices. For example, from 2 and to
// 4 gives "IN (?, ?)" with ids[2] and ids[3].
SqlPart ColumnIn(const records::Collection& c, const std::string& column, const std::vector<std::string>& ids,
                 size_t from, size_t to) {
  SqlPart p;
  p.sql = db::QuoteIdent(c.name) + "." + db::QuoteIdent(column) + " IN (";
  for (size_t i = from; i < to; i++) {
    if (i > from) p.sql += ", ";
    p.sql += '?';
    p.args.emplace_back(ids[i]);
  }
  p.sql += ')';
  return p;
}

SqlPart ListHoldsAny(const Dialect& d, const records::Collection& c, const std::string& column,
                     const std::vector<std::string>& ids, size_t from, size_t to) {
  // Each item of the column's list, as the dialect expands it, is tested against the ids.
  const std::string col = db::QuoteIdent(c.name) + "." + db::QuoteIdent(column);
  SqlPart in = ColumnIn(c, column, ids, from, to);
  SqlPart cond;
  // ColumnIn's placeholder list and arguments are reused here. The text after its first " IN (" is
  // "?, ?)" for two ids, which closes the inner IN. The ")" added below then closes the EXISTS.
  cond.sql = "EXISTS (SELECT 1 FROM " + d.JsonEach(d.JsonArrayOrEmpty(col)) + " __e WHERE __e.value IN (" +
             in.sql.substr(in.sql.find(" IN (") + 5);
  cond.args = std::move(in.args);
  cond.sql += ")";
  return cond;
}

Result<bool> RecordMatches(db::Conn& conn, const CollectionPtr& c, std::string_view id,
                           const std::vector<SqlPart>& where) {
  if (Error e = CheckTable(*c)) return e;
  std::string sql = "SELECT 1 FROM " + db::QuoteIdent(c->name);
  std::vector<db::Value> args;
  std::vector<SqlPart> all;
  // The id condition goes first so that its argument is bound first. LIMIT 1 stops at the first
  // matching row, and the result is true exactly when a row came back.
  all.push_back(IdEquals(*c, id));
  all.insert(all.end(), where.begin(), where.end());
  appendWhere(sql, args, all);
  sql += " LIMIT 1";
  auto st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  return *row;
}

}  // namespace ormund::query

/*
 * Turns the identifiers of the filter language into SQL pieces over a collection's records.
 * NewRecordResolver keeps the store, collection, options and dialect in one shared State and
 * returns a closure that dispatches by prefix: @rowid, @request.* (through resolveRequest,
 * resolveAuth and resolveBody), @collection.* (through resolveCollection), or a plain field path.
 * Paths go through resolvePath, which starts at a Root and chains LEFT JOINs under "(SELECT 1)"
 * for relations, back-relations, list items and json fields. It returns either a Scalar expression
 * or a Multi row set whose column is v. Request values that need no table become constants or a
 * JSON list bound as one parameter, and Scope supplies fresh aliases within one condition.
 */
#include "ormund/query/record_resolver.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/records/collection.h"
#include "ormund/records/field_types.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace ormund::query {

namespace {

using records::Collection;
using records::Field;
using CollectionPtr = std::shared_ptr<const Collection>;

// Empty pieces are kept: "a..b" gives "a", "", "b", and "" gives one empty piece, which the
// callers reject as an empty path.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool safeAlias(std::string_view s) { return db::IsSafeIdent(s); }

db::Value jsonScalar(const nlohmann::json& v) {
  if (v.is_null()) return db::Value();
  if (v.is_boolean()) return db::Value(v.get<bool>());
  if (v.is_number_integer()) return db::Value(v.get<int64_t>());
  if (v.is_number()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9e15 && d < 9e15) {
      return db::Value(static_cast<int64_t>(d));
    }
    return db::Value(d);
  }
  if (v.is_string()) return db::Value(v.get<std::string>());
  return db::Value(json::Write(v));
}

// A list of constants as items ("SELECT value AS v FROM json_each(?)").
Resolved constList(const Dialect& d, const nlohmann::json& arr, bool lower) {
  Resolved r;
  r.kind = Resolved::Kind::Multi;
  // An empty list is replaced by [null] so the item query yields one null row rather than no rows.
  nlohmann::json items = arr.empty() ? nlohmann::json::array({nullptr}) : arr;
  r.sql.sql = (lower ? "SELECT LOWER(value) AS v FROM " : "SELECT value AS v FROM ") + d.JsonEach("?");
  // The whole list goes in as one JSON text parameter, and the dialect's JsonEach expands it into
  // rows.
  r.sql.args.push_back(db::Value(json::Write(items)));
  return r;
}

// Only the alternatives tested here map to JSON values; any other alternative, like the empty one,
// becomes null.
nlohmann::json fieldValueJSON(const records::FieldValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return *l;
  return nullptr;
}

// One State is shared by every copy of the returned resolver through a shared_ptr. The store and
// dialect are held by reference, so they must outlive the resolver.
struct State {
  records::Store& store;
  CollectionPtr coll;
  ResolverOptions opts;
  const Dialect& dialect;
};

// Where a path starts: the statement's row of a collection, or a record of a collection picked by
// a bound id.
struct Root {
  CollectionPtr coll;
  std::string ref;        // set: the row as the statement names it
  db::Value boundId;      // else: the record with this id
  std::string join;       // extra join of the whole condition (@collection)
};

// Walks segs from root, keeping coll and ref as the collection and SQL name of the current row and
// collecting joins into from. For example, "author.name" over posts with author a single relation
// adds " LEFT JOIN \"users\" <alias> ON <alias>.\"id\" = \"posts\".\"author\"". The value then
// becomes <alias>."name", which yields a scalar subquery.
Result<Resolved> resolvePath(State& st, Scope& scope, const Root& root,
                             const std::vector<std::string>& segs, const std::string& modifier) {
  if (segs.empty() || segs[0].empty()) return Error::New("empty field path");
  SqlPart from;  // joins after "(SELECT 1) __b"
  bool multi = false;
  CollectionPtr coll = root.coll;
  std::string ref = root.ref;
  // With no ref, the root record is joined by its bound id. The LEFT JOIN under "(SELECT 1)" keeps
  // one row even when no record has that id, so the path reads as null instead of yielding no row.
  if (ref.empty()) {
    ref = scope.Alias("a");
    from.sql += " LEFT JOIN " + db::QuoteIdent(coll->name) + " " + ref + " ON " + ref + ".\"id\" = ?";
    from.args.push_back(root.boundId);
  }
  std::string value;
  bool valueMulti = false;  // the last field holds a list
  bool plain = false;
  SqlPart jsonPath;          // json sub-path argument
  const Dialect& d = st.dialect;

  for (size_t i = 0; i < segs.size(); i++) {
    const std::string& name = segs[i];
    const bool last = i + 1 == segs.size();
    // Each segment is checked before it is spliced into SQL text.
    if (!db::IsSafeIdent(name)) return Errorf("invalid field %q", name);
    const Field* f = coll->FieldByName(name);
    if (!f) {
      // coll_via_field: records of another collection whose relation points here.
      size_t via = name.find("_via_");
      if (via == std::string::npos || last) return Errorf("unknown field %q", name);
      auto other = st.store.FindCachedCollection(name.substr(0, via));
      if (!other.ok()) return Errorf("unknown field %q", name);
      const Field* rf = (*other)->FieldByName(name.substr(via + 5));
      auto* rel = dynamic_cast<const records::RelationField*>(rf);
      // The relation must target the current collection. A hidden field without allowHidden gets
      // the same error as an unknown field.
      if (!rel || rel->collectionId != coll->id || (rf->hidden && !st.opts.allowHidden)) {
        return Errorf("unknown field %q", name);
      }
      std::string alias = scope.Alias("r");
      std::string col = alias + "." + db::QuoteIdent(rf->name);
      from.sql += " LEFT JOIN " + db::QuoteIdent((*other)->name) + " " + alias + " ON ";
      // A multiple relation matches when its list holds the current row's id. The path turns
      // multi-valued because many records may point back.
      if (rel->IsMultiple()) {
        from.sql += "EXISTS (SELECT 1 FROM " + d.JsonEach(d.JsonArrayOrEmpty(col)) + " WHERE value = " + ref +
                    ".\"id\")";
      } else {
        from.sql += col + " = " + ref + ".\"id\"";
      }
      multi = true;
      coll = *other;
      ref = alias;
      continue;
    }
    if (f->hidden && !st.opts.allowHidden) return Errorf("unknown field %q", name);
    const std::string col = ref + "." + db::QuoteIdent(f->name);
    // On the last segment the value is the bare column itself. A list field is expanded into items
    // after the modifiers are applied.
    if (last) {
      value = col;
      valueMulti = f->IsMultiple();
      plain = true;
      break;
    }
    if (f->Type() == "relation") {
      auto* rel = static_cast<const records::RelationField*>(f);
      auto target = st.store.FindCachedCollection(rel->collectionId);
      if (!target.ok()) return Errorf("missing collection of relation %q", name);
      std::string alias = scope.Alias("r");
      // A multiple relation joins one row per listed id and then the target record by that id, so
      // the path becomes multi-valued.
      if (rel->IsMultiple()) {
        std::string items = scope.Alias("j");
        from.sql += d.JoinEach(d.JsonEach(d.JsonItemsOrNull(col)), items);
        from.sql += " LEFT JOIN " + db::QuoteIdent((*target)->name) + " " + alias + " ON " + alias +
                    ".\"id\" = " + items + ".value";
        multi = true;
      } else {
        from.sql += " LEFT JOIN " + db::QuoteIdent((*target)->name) + " " + alias + " ON " + alias +
                    ".\"id\" = " + col;
      }
      coll = *target;
      ref = alias;
      continue;
    }
    // The remaining segments become the json path, and an all-digit key such as "0" is marked as
    // an index. The walk stops here because json keys are not fields.
    if (f->Type() == "json") {
      std::vector<JsonPathStep> path;
      for (size_t k = i + 1; k < segs.size(); k++) {
        const std::string& key = segs[k];
        if (key.empty()) return Errorf("invalid json path in %q", name);
        bool index = true;
        for (char c : key) index &= c >= '0' && c <= '9';
        path.push_back(JsonPathStep{key, index});
      }
      value = d.JsonExtract(col);
      // The path is bound as a parameter. It is kept in jsonPath rather than from because the
      // extract sits in the select list before the FROM joins, and arguments follow text order.
      jsonPath.args.push_back(db::Value(d.JsonPath(path)));
      break;
    }
    return Errorf("field %q has no sub-fields", name);
  }

  // Modifiers of the last field.
  Resolved::Quantifier quantifier = Resolved::Quantifier::Default;
  if (!modifier.empty()) {
    if (modifier == "length") {
      // :length on a list counts its items, and on a scalar it takes the text length, with null
      // counted as 0. The result is no longer a bare column, so plain is cleared.
      value = valueMulti ? d.JsonArrayLength(value) : "length(COALESCE(" + d.AsText(value) + ", ''))";
      valueMulti = false;
      plain = false;
    } else if (modifier == "each") {
      if (!valueMulti) return Errorf("the :each modifier needs a multi-value field");
      quantifier = Resolved::Quantifier::All;
    } else if (modifier == "lower") {
      // On a list, :lower is applied to each item where the items are expanded below.
      if (!valueMulti) {
        value = "LOWER(" + value + ")";
        plain = false;
      }
    } else {
      return Errorf("unknown modifier %q", modifier);
    }
  }

  Resolved r;
  r.quantifier = quantifier;
  if (!root.join.empty()) r.joins.push_back(root.join);
  std::string item = value;
  // A list value is expanded into one row per item. The item, lowered for :lower, is what the
  // condition compares.
  if (valueMulti) {
    std::string items = scope.Alias("j");
    from.sql += d.JoinEach(d.JsonEach(d.JsonItemsOrNull(value)), items);
    item = modifier == "lower" ? "LOWER(" + items + ".value)" : items + ".value";
    multi = true;
  }
  // With no joins and a single value, the result is the expression on the statement's own row with
  // no subquery, e.g. "\"posts\".\"status\"".
  if (from.sql.empty() && !multi) {
    r.kind = Resolved::Kind::Scalar;
    r.sql.sql = value;
    r.sql.args = jsonPath.args;
    r.plainColumn = plain;
    return r;
  }
  SqlPart sql;
  // Multi gives an unparenthesized row set with column v. Scalar gives a parenthesized subquery
  // that yields one value.
  if (multi) {
    r.kind = Resolved::Kind::Multi;
    sql.sql = "SELECT " + item + " AS v";
  } else {
    r.kind = Resolved::Kind::Scalar;
    sql.sql = "(SELECT " + item;
  }
  // The json path argument comes first because it appears before FROM; the join arguments come
  // after it.
  sql.args = jsonPath.args;
  sql.sql += " FROM (SELECT 1) " + scope.Alias("b") + from.sql;
  sql.args.insert(sql.args.end(), from.args.begin(), from.args.end());
  if (!multi) sql.sql += ")";
  r.sql = std::move(sql);
  return r;
}

// Splits "a.b.c:mod" into its segments and modifier.
void splitPath(std::string_view path, std::vector<std::string>& segs, std::string& modifier) {
  // A modifier is taken only when the last ':' comes after every '.'. So "tags:each" gives
  // ["tags"] with "each", while in "a:x.b" the colon stays inside a segment.
  size_t colon = path.rfind(':');
  if (colon != std::string_view::npos && path.find('.', colon) == std::string_view::npos) {
    modifier = std::string(path.substr(colon + 1));
    path = path.substr(0, colon);
  }
  segs = split(path, '.');
}

// Body values are read from the request JSON in C++, not in SQL, and only the first segment is
// looked up in the body object. Without info or an object body, every field counts as absent.
Result<Resolved> resolveBody(State& st, Scope& scope, std::string_view rest) {
  const RequestInfo* info = st.opts.info;
  std::vector<std::string> segs;
  std::string modifier;
  splitPath(rest, segs, modifier);
  if (segs.empty() || segs[0].empty()) return Error::New("missing @request.body field");
  const std::string& key = segs[0];
  const nlohmann::json* v = nullptr;
  if (info && info->body && info->body->is_object()) {
    auto it = info->body->find(key);
    if (it != info->body->end()) v = &*it;
  }
  if (modifier == "isset") {
    if (segs.size() != 1) return Error::New("the :isset modifier needs a body field");
    return Resolved::Const(db::Value(v != nullptr));
  }
  if (modifier == "changed") {
    if (segs.size() != 1) return Error::New("the :changed modifier needs a body field");
    if (!v) return Resolved::Const(db::Value(false));
    const Field* f = st.coll->FieldByName(key);
    // :changed is false for an absent field, and true when the collection has no such field or no
    // current record is given. Otherwise it compares the value as the field prepares it against
    // the stored value.
    if (!f || !st.opts.current) return Resolved::Const(db::Value(true));
    const records::FieldValue* cur = st.opts.current->Get(key);
    return Resolved::Const(db::Value(!cur || f->Prepare(*v) != *cur));
  }
  // The last id in the body value, whether a list or a single value, picks the related record, and
  // the rest of the path resolves from it by bound id. With no body value, the empty string is
  // bound.
  if (segs.size() > 1) {
    // Through a relation field of the collection, from the id given in the body.
    const Field* f = st.coll->FieldByName(key);
    auto* rel = dynamic_cast<const records::RelationField*>(f);
    if (!rel) return Errorf("invalid body path %q", rest);
    auto target = st.store.FindCachedCollection(rel->collectionId);
    if (!target.ok()) return Errorf("invalid body path %q", rest);
    std::vector<std::string> tail(segs.begin() + 1, segs.end());
    std::string id;
    if (v) {
      auto list = records::ValueAsList(*v);
      if (!list.empty()) id = list.back();
    }
    Root root{*target, "", db::Value(id), ""};
    return resolvePath(st, scope, root, tail, modifier);
  }
  if (!v) return Resolved::Const(db::Value());
  const bool lower = modifier == "lower";
  // :length counts array items or string bytes, and gives 0 for any other value.
  if (modifier == "length") {
    if (v->is_array()) return Resolved::Const(db::Value(static_cast<int64_t>(v->size())));
    if (v->is_string()) return Resolved::Const(db::Value(static_cast<int64_t>(v->get<std::string>().size())));
    return Resolved::Const(db::Value(int64_t{0}));
  }
  // Only :each, :lower or no modifier remain valid here.
  if (!modifier.empty() && modifier != "each" && !lower) return Errorf("unknown modifier %q", modifier);
  if (v->is_array()) {
    Resolved r = constList(st.dialect, *v, lower);
    if (modifier == "each") r.quantifier = Resolved::Quantifier::All;
    return r;
  }
  db::Value c = jsonScalar(*v);
  // A scalar is lowercased here byte by byte, while a list is lowered in SQL by constList.
  if (lower && c.type() == db::Value::Type::Text) {
    std::string s = c.Text();
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c = db::Value(std::move(s));
  }
  return Resolved::Const(std::move(c));
}

Result<Resolved> resolveAuth(State& st, Scope& scope, std::string_view rest) {
  const RequestInfo* info = st.opts.info;
  // For an anonymous request every auth member is null, and so is every deeper path.
  if (!info || !info->auth) return Resolved::Const(db::Value());  // anonymous: every member null
  const records::Record& acc = *info->auth;
  std::vector<std::string> segs;
  std::string modifier;
  splitPath(rest, segs, modifier);
  // A single field without a modifier becomes a constant from the in-memory account record, and
  // list fields become a constList. Unknown fields and password fields are null.
  if (segs.size() == 1 && modifier.empty()) {
    if (segs[0] == "collectionId") return Resolved::Const(db::Value(acc.collection().id));
    if (segs[0] == "collectionName") return Resolved::Const(db::Value(acc.collection().name));
    if (segs[0] == "id") return Resolved::Const(db::Value(acc.Id()));
    const Field* f = acc.collection().FieldByName(segs[0]);
    if (!f || f->Type() == "password") return Resolved::Const(db::Value());
    nlohmann::json v = fieldValueJSON(*acc.Get(segs[0]));
    if (v.is_array()) return constList(st.dialect, v, false);
    return Resolved::Const(jsonScalar(v));
  }
  // Deeper paths and modifiers: through the account's own row.
  auto coll = st.store.FindCachedCollection(acc.collection().id);
  if (!coll.ok()) return Resolved::Const(db::Value());
  State inner{st.store, *coll, st.opts, st.dialect};
  inner.opts.allowHidden = true;  // the account's own fields
  Root root{*coll, "", db::Value(acc.Id()), ""};
  return resolvePath(inner, scope, root, segs, modifier);
}

Result<Resolved> resolveCollection(State& st, Scope& scope, std::string_view rest) {
  // name[:alias].path
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return Errorf("invalid @collection reference %q", rest);
  std::string_view head = rest.substr(0, dot);
  std::string_view alias;
  size_t colon = head.find(':');
  if (colon != std::string_view::npos) {
    alias = head.substr(colon + 1);
    head = head.substr(0, colon);
  }
  if (!db::IsSafeIdent(head) || (!alias.empty() && !safeAlias(alias))) {
    return Errorf("invalid @collection reference %q", rest);
  }
  auto coll = st.store.FindCachedCollection(head);
  if (!coll.ok()) return Errorf("unknown collection %q", head);
  std::string ref = "__c_" + (*coll)->name + (alias.empty() ? "" : "_" + std::string(alias));
  Root root{*coll, ref, db::Value(),
            "LEFT JOIN " + db::QuoteIdent((*coll)->name) + " " + ref + " ON " + std::string(st.dialect.True())};
  std::vector<std::string> segs;
  std::string modifier;
  splitPath(rest.substr(dot + 1), segs, modifier);
  State inner{st.store, *coll, st.opts, st.dialect};
  return resolvePath(inner, scope, root, segs, modifier);
}

Result<Resolved> resolveRequest(State& st, Scope& scope, std::string_view rest) {
  const RequestInfo* info = st.opts.info;
  // rfind(prefix, 0) == 0 tests that rest starts with the prefix. Method and context are empty
  // text without info, and a missing query value or header is null.
  auto value = [](std::optional<std::string> v) {
    return v ? Resolved::Const(db::Value(std::move(*v))) : Resolved::Const(db::Value());
  };
  if (rest == "method") return Resolved::Const(db::Value(info ? info->method : std::string()));
  if (rest == "context") return Resolved::Const(db::Value(info ? info->context : std::string()));
  if (rest.rfind("auth.", 0) == 0) return resolveAuth(st, scope, rest.substr(5));
  if (rest.rfind("body.", 0) == 0) return resolveBody(st, scope, rest.substr(5));
  if (rest.rfind("query.", 0) == 0) return value(info ? info->Query(rest.substr(6)) : std::nullopt);
  if (rest.rfind("headers.", 0) == 0) return value(info ? info->Header(rest.substr(8)) : std::nullopt);
  return Errorf("unknown identifier \"@request.%s\"", rest);
}

}  // namespace

// This is the same name QueryRecords and QueryPage give the table, so plain paths refer to the row
// those statements read.
std::string TableRef(const Collection& c) { return db::QuoteIdent(c.name); }

IdentResolver NewRecordResolver(records::Store& store, std::shared_ptr<const Collection> c,
                                ResolverOptions opts) {
  // The dialect is chosen once, from the store's data database.
  auto st = std::make_shared<State>(State{store, std::move(c), opts, DialectOf(store.data())});
  return [st](std::string_view ident, Scope& scope) -> Result<Resolved> {
    // The collection name is checked on every call because it is spliced into each result.
    if (!db::IsSafeIdent(st->coll->name)) return Errorf("invalid collection name %q", st->coll->name);
    // @rowid is the statement's row id, marked as a bare column.
    if (ident == "@rowid") {
      Resolved r;
      r.kind = Resolved::Kind::Scalar;
      r.sql.sql = st->dialect.RowId(TableRef(*st->coll));
      r.plainColumn = true;
      return r;
    }
    if (ident.rfind("@request.", 0) == 0) return resolveRequest(*st, scope, ident.substr(9));
    if (ident.rfind("@collection.", 0) == 0) return resolveCollection(*st, scope, ident.substr(12));
    // Any other identifier starting with @ or # is rejected rather than read as a field.
    if (ident[0] == '@' || ident[0] == '#') return Errorf("unknown identifier %q", ident);
    std::vector<std::string> segs;
    std::string modifier;
    splitPath(ident, segs, modifier);
    // A plain path starts at the statement's own row, named as TableRef names it.
    Root root{st->coll, TableRef(*st->coll), db::Value(), ""};
    return resolvePath(*st, scope, root, segs, modifier);
  };
}

}  // namespace ormund::query

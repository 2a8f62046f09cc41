/*
 * Keeps collection definitions in the `_collections` table and keeps each collection's record
 * table matched to its definition. SaveCollection reads the stored definition by id, checks the
 * new one against it with checkCollection, upserts the row and alters the table with syncTable,
 * all in one write; after the commit it reloads the cache and notifies the listener. The cache is
 * an immutable snapshot whose pointer is swapped under cacheMu, so readers copy the pointer and
 * then search it without the lock. Background jobs go into a FIFO queue that one worker thread
 * drains; the constructor starts that thread and the destructor joins it.
 */
#include "ormund/records/store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

#include "ormund/db/database.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/records/detail/index.h"
#include "ormund/records/detail/storage_cleanup.h"
#include "ormund/records/detail/store_impl.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/json.h"
#include "ormund/util/random.h"

namespace ormund::records {

using detail::Json;

namespace {

// The _collections table; its statements name the columns without quotes.
std::string collectionsTable(const query::Dialect& d) {
  using query::ColumnType;
  // The dialect's text and json type names are fetched once and reused in every column declaration
  // below.
  const std::string text(d.Type(ColumnType::Text)), json(d.Type(ColumnType::Json));
  std::string sql = "\nCREATE TABLE IF NOT EXISTS \"_collections\" (\n";
  // The lambda pads each declared name with spaces to at least 12 characters so the types line up;
  // "id" gets ten spaces, and a longer name is left as it is. With last set, the trailing comma
  // and newline are left off.
  auto column = [&](std::string_view name, const std::string& decl, bool last = false) {
    std::string n = d.DeclaredName(name);
    n.resize(std::max<size_t>(n.size(), 12), ' ');
    sql += "  " + n + " " + decl + (last ? "" : ",\n");
  };
  column("id", text + " PRIMARY KEY DEFAULT " + std::string(d.RandomIdDefault()) + " NOT NULL");
  column("system", std::string(d.Type(ColumnType::Bool)) + " DEFAULT FALSE NOT NULL");
  column("type", text + " DEFAULT 'base' NOT NULL");
  column("name", text + " UNIQUE NOT NULL");
  column("fields", json + " DEFAULT '[]' NOT NULL");
  column("indexes", json + " DEFAULT '[]' NOT NULL");
  for (const char* rule : {"listRule", "viewRule", "createRule", "updateRule", "deleteRule"}) {
    column(rule, text + " DEFAULT NULL");
  }
  column("options", json + " DEFAULT '{}' NOT NULL");
  column("created", text + " DEFAULT '' NOT NULL");
  column("updated", text + " DEFAULT '' NOT NULL", true);
  sql += d.RowIdColumnDef();
  sql += "\n);\nCREATE INDEX IF NOT EXISTS \"idx__collections_type\" ON \"_collections\" (\"type\");\n";
  return sql;
}

// The column order fixes the indexes collectionFromRow reads: 0 id, 1 system, 2 type, 3 name, 4
// fields, 5 indexes, 6 to 10 the rules, 11 options, 12 created, 13 updated.
constexpr const char* kSelectCollections =
    "SELECT id, system, type, name, fields, indexes, listRule, viewRule, createRule, updateRule, "
    "deleteRule, options, created, updated FROM _collections";

// Parsing runs with exceptions off, so malformed text gives a discarded value and the fallback is
// used instead; a corrupt fields column reads as an empty array rather than failing the load.
Json parseOr(std::string_view text, Json fallback) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  return v.is_discarded() ? fallback : v;
}

// Builds a JSON definition from the row and parses it with FromJSONValue. A SQL NULL rule becomes
// JSON null, which keeps "no rule" apart from an empty rule. MarkSaved makes the result count as
// stored (not IsNew). An unreadable created or updated text leaves that member as FromJSONValue
// set it.
Result<Collection> collectionFromRow(db::Stmt& st) {
  Json def = Json::object();
  def["id"] = std::string(st.ColumnText(0));
  def["system"] = st.ColumnInt(1) != 0;
  def["type"] = std::string(st.ColumnText(2));
  def["name"] = std::string(st.ColumnText(3));
  def["fields"] = parseOr(st.ColumnText(4), Json::array());
  def["indexes"] = parseOr(st.ColumnText(5), Json::array());
  const char* rules[] = {"listRule", "viewRule", "createRule", "updateRule", "deleteRule"};
  for (int i = 0; i < 5; i++) {
    def[rules[i]] = st.IsNull(6 + i) ? Json(nullptr) : Json(std::string(st.ColumnText(6 + i)));
  }
  def["options"] = parseOr(st.ColumnText(11), Json::object());
  auto c = Collection::FromJSONValue(def);
  if (!c.ok()) return Errorf("reading collection %s: %w", std::string(st.ColumnText(3)), c.error());
  c->MarkSaved();
  auto created = Time::ParseStored(st.ColumnText(12));
  auto updated = Time::ParseStored(st.ColumnText(13));
  if (created.ok()) c->created = *created;
  if (updated.ok()) c->updated = *updated;
  return c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return detail::lower(a) == detail::lower(b);
}

// True when the dialect's table-count statement, bound to the name, returns a count above zero.
Result<bool> tableExists(db::Conn& conn, std::string_view name) {
  auto st = conn.Prepare(query::DialectOf(conn).CountTablesNamed());
  if (!st.ok()) return st.error();
  st->BindText(1, name);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  return st->ColumnInt(0) > 0;
}

// The first error recorded for a key wins and later ones are dropped, so the order of the checks
// below decides which message a client sees.
void addError(ValidationErrors& errs, const std::string& key, std::string code, std::string message) {
  if (errs.fields.count(key)) return;
  FieldError e;
  e.code = std::move(code);
  e.message = std::move(message);
  errs.fields.emplace(key, std::move(e));
}

// The checks of a collection definition before it is stored.
Error checkCollection(db::Conn& conn, const Collection& c, const Collection* old) {
  ValidationErrors errs;
  if (c.id.empty() || !db::IsSafeIdent(c.id)) {
    addError(errs, "id", "validation_invalid_id", "Invalid collection id.");
  }
  if (c.name.empty()) {
    addError(errs, "name", "validation_required", "cannot be blank");
  } else if (!db::IsSafeIdent(c.name) || c.name.size() > 255) {
    addError(errs, "name", "validation_invalid_name",
             "Invalid collection name - must contain only letters, digits and underscores.");
  } else if (sameIgnoringCase(c.name.substr(0, std::min<size_t>(7, c.name.size())), "sqlite_")) {
    addError(errs, "name", "validation_invalid_name", "The name is reserved.");
  } else {
    // A new collection may not take a stored one's name, even under the same id.
    auto st = conn.Prepare("SELECT count(*) FROM _collections WHERE " +
                           query::DialectOf(conn).EqualsIgnoringCase("name", "?") + " AND (id != ? OR ?)");
    if (!st.ok()) return st.error();
    st->BindText(1, c.name).BindText(2, c.id).BindInt(3, c.IsNew() ? 1 : 0);
    auto row = st->Step();
    if (!row.ok()) return row.error();
    bool taken = st->ColumnInt(0) > 0;
    // The table probe is skipped when the stored definition already had this name (ignoring case),
    // because the table found would be the collection's own.
    if (!taken && !(old && sameIgnoringCase(old->name, c.name))) {
      // A table of the host's own (or made by other means) under that name.
      auto ex = tableExists(conn, c.name);
      if (!ex.ok()) return ex.error();
      taken = *ex;
    }
    if (taken) {
      addError(errs, "name", "validation_collection_name_exists",
               "Collection name must be unique (case insensitive).");
    }
  }
  // A new collection whose id is already stored gets an id error, but only when the name has no
  // error yet.
  if (c.IsNew() && old && !errs.fields.count("name")) {
    addError(errs, "id", "validation_collection_id_exists", "The collection id is invalid or already exists.");
  }
  if (c.type != "base" && c.type != "auth") {
    addError(errs, "type", "validation_invalid_type", "Invalid collection type.");
  }
  if (old && old->type != c.type) {
    addError(errs, "type", "validation_type_change", "Collection type cannot be changed.");
  }

  // Names are compared in lowercase, so "Title" and "title" count as duplicates.
  std::set<std::string> ids, names;
  int primaryKeys = 0;
  for (const auto& f : c.fields()) {
    std::string lname = detail::lower(f->name);
    // The else-if chain records at most one name problem per field, and because addError keeps the
    // first, only the first failing field's message appears under "fields".
    if (f->id.empty() || !ids.insert(f->id).second) {
      addError(errs, "fields", "validation_invalid_fields",
               Sprintf("Field ids must be non-empty and unique (%s).", f->name));
    } else if (!db::IsSafeIdent(f->name) || f->name.size() > 255) {
      addError(errs, "fields", "validation_invalid_fields",
               Sprintf("Invalid field name %q - must contain only letters, digits and underscores.",
                       f->name));
    } else if (!names.insert(lname).second) {
      addError(errs, "fields", "validation_invalid_fields",
               Sprintf("Duplicated field name %q.", f->name));
    } else if (lname == "collectionid" || lname == "collectionname" || lname == "expand") {
      addError(errs, "fields", "validation_invalid_fields",
               Sprintf("The field name %q is reserved.", f->name));
    }
    // Primary keys are counted even for fields whose name failed a check above.
    if (auto* t = dynamic_cast<const TextField*>(f.get()); t && t->primaryKey) {
      primaryKeys++;
      if (f->name != "id") {
        addError(errs, "fields", "validation_invalid_fields",
                 "The primary key field must be named \"id\".");
      }
    }
    if (auto* r = dynamic_cast<const RelationField*>(f.get())) {
      // A relation to the collection itself is not looked up, since a new collection is not stored
      // yet. loadCollection also matches by name, so the id comparison rejects a relation that
      // gives a name instead of an id.
      bool self = r->collectionId == c.id;
      if (!self) {
        auto target = detail::loadCollection(conn, r->collectionId);
        if (!target.ok() || target->id != r->collectionId) {
          addError(errs, "fields", "validation_invalid_fields",
                   Sprintf("The relation field %q points to a missing collection.", f->name));
        }
      }
    }
  }
  // The exactly-one-primary-key message is added only when no other fields error was recorded.
  if (primaryKeys != 1 && !errs.fields.count("fields")) {
    addError(errs, "fields", "validation_invalid_fields",
             "A collection needs exactly one primary key text field named \"id\".");
  }
  for (const auto& idx : c.indexes) {
    auto def = detail::ParseIndex(idx);
    if (!def.ok()) {
      addError(errs, "indexes", "validation_invalid_indexes", def.error().Text());
      continue;
    }
    for (const auto& col : def->columns) {
      if (!c.FieldByName(col)) {
        addError(errs, "indexes", "validation_invalid_indexes",
                 Sprintf("Index %q names the missing field %q.", def->name, col));
      }
    }
  }
  // A default-constructed Error means the definition passed.
  if (errs.fields.empty()) return Error();
  return NewValidationError(std::move(errs));
}

std::string columnDef(const query::Dialect& d, const Field& f) {
  return db::QuoteIdent(f.name) + " " + f.ColumnType(d);
}

// Stops at the first index that fails to parse or create.
Error createIndexes(db::Conn& conn, const Collection& c) {
  for (const auto& idx : c.indexes) {
    auto def = detail::ParseIndex(idx);
    if (!def.ok()) return def.error();
    if (Error e = conn.ExecScript(detail::IndexSQL(query::DialectOf(conn), *def, c.name))) return e;
  }
  return Error();
}

Error dropIndexes(db::Conn& conn, const Collection& c) {
  for (const auto& idx : c.indexes) {
    auto def = detail::ParseIndex(idx);
    // An index that cannot be parsed was never created, so there is nothing to drop.
    if (!def.ok()) continue;  // never created
    if (Error e = conn.ExecScript("DROP INDEX IF EXISTS " + db::QuoteIdent(def->name))) return e;
  }
  return Error();
}

Error createTable(db::Conn& conn, const Collection& c) {
  std::vector<const Field*> cols;
  for (const auto& f : c.fields()) cols.push_back(f.get());
  // Columns are declared in byte order of their names, not in field order.
  std::sort(cols.begin(), cols.end(), [](const Field* a, const Field* b) { return a->name < b->name; });
  const query::Dialect& d = query::DialectOf(conn);
  std::string sql = "CREATE TABLE " + db::QuoteIdent(c.name) + " (";
  for (size_t i = 0; i < cols.size(); i++) {
    if (i) sql += ", ";
    sql += columnDef(d, *cols[i]);
  }
  sql += d.RowIdColumnDef();
  sql += ")";
  if (Error e = conn.ExecScript(sql)) return e;
  return createIndexes(conn, c);
}

// The field types whose values switch between one value and a JSON list with multiplicity.
bool multiCapable(const Field& f) {
  return f.Type() == "select" || f.Type() == "relation" || f.Type() == "file";
}

// Brings the table of c in line with its definition, old being the definition stored before.
Error syncTable(db::Conn& conn, const Collection* old, const Collection& c) {
  // Without a stored definition, or when its table is missing, the whole table is created from the
  // new definition.
  if (!old) return createTable(conn, c);
  auto exists = tableExists(conn, old->name);
  if (!exists.ok()) return exists.error();
  if (!*exists) return createTable(conn, c);

  // A change only in letter case is not a rename, so no RENAME TO runs for it.
  bool renamed = !sameIgnoringCase(old->name, c.name);
  Json oldFields = Json::array(), newFields = Json::array();
  for (const auto& f : old->fields()) oldFields.push_back(f->ToJSON());
  for (const auto& f : c.fields()) newFields.push_back(f->ToJSON());
  // Any change to a field's JSON or to the index list, or a rename, drops every old index here and
  // re-creates all of them from the new definition at the end. This way no index refers to a
  // column that is dropped or renamed below.
  bool indexesDropped = renamed || oldFields != newFields || old->indexes != c.indexes;
  if (indexesDropped) {
    if (Error e = dropIndexes(conn, *old)) return e;
  }
  if (renamed) {
    if (Error e = conn.ExecScript("ALTER TABLE " + db::QuoteIdent(old->name) + " RENAME TO " +
                                  db::QuoteIdent(c.name))) {
      return e;
    }
  }
  const std::string table = db::QuoteIdent(c.name);

  // Fields are matched by id, not by name. A removed id drops its column, while a renamed field
  // keeps its column and data.
  for (const auto& of : old->fields()) {
    if (c.FieldById(of->id)) continue;
    if (Error e = conn.ExecScript("ALTER TABLE " + table + " DROP COLUMN " + db::QuoteIdent(of->name))) {
      return Errorf("failed to drop column %s - %w", of->name, e);
    }
  }

  static constexpr std::string_view kTempAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Added and renamed columns first get a temporary name (the name plus five random characters)
  // and are given their final names only in the second loop. This lets two fields swap names: for
  // a→b and b→a, a becomes aX1y2Z and b becomes bQ9r8S, then aX1y2Z becomes b and bQ9r8S becomes
  // a.
  std::vector<std::pair<std::string, std::string>> temps;  // temporary name, final name
  for (const auto& nf : c.fields()) {
    const Field* of = old->FieldById(nf->id);
    if (!of) {
      // A new column also starts under a temporary name, so it cannot clash with an old column
      // that is being renamed away from the same name.
      std::string tmp = nf->name + RandomString(5, kTempAlphabet);
      if (Error e = conn.ExecScript("ALTER TABLE " + table + " ADD COLUMN " + db::QuoteIdent(tmp) +
                                    " " + nf->ColumnType(query::DialectOf(conn)))) {
        return Errorf("failed to add column %s - %w", nf->name, e);
      }
      temps.emplace_back(tmp, nf->name);
    } else if (of->name != nf->name) {
      std::string tmp = of->name + RandomString(5, kTempAlphabet);
      if (Error e = conn.ExecScript("ALTER TABLE " + table + " RENAME COLUMN " +
                                    db::QuoteIdent(of->name) + " TO " + db::QuoteIdent(tmp))) {
        return Errorf("failed to rename column %s - %w", of->name, e);
      }
      temps.emplace_back(tmp, nf->name);
    }
  }
  for (const auto& [tmp, name] : temps) {
    if (Error e = conn.ExecScript("ALTER TABLE " + table + " RENAME COLUMN " + db::QuoteIdent(tmp) +
                                  " TO " + db::QuoteIdent(name))) {
      return Errorf("failed to rename column %s - %w", tmp, e);
    }
  }

  // Values of fields that changed between one and several values.
  for (const auto& nf : c.fields()) {
    const Field* of = old->FieldById(nf->id);
    // Only fields present before, of a list-capable type and with the same type qualify. Their
    // stored values are rewritten into a JSON list when they become multiple, or out of one when
    // they become single.
    if (!of || !multiCapable(*nf) || nf->Type() != of->Type()) continue;
    if (nf->IsMultiple() == of->IsMultiple()) continue;
    const query::Dialect& d = query::DialectOf(conn);
    std::string col = db::QuoteIdent(nf->name);
    std::string sql = "UPDATE " + table + " SET " + col + " = " +
                      (nf->IsMultiple() ? d.ToJsonList(col) : d.FromJsonList(col));
    if (Error e = conn.ExecScript(sql)) return e;
  }

  // The indexes are re-created only if they were dropped above.
  if (indexesDropped) return createIndexes(conn, c);
  return Error();
}

// Appends the rule, or a NULL value when unset, to args and returns the placeholder, so the calls
// must run in column order.
std::string ruleOrNull(const std::optional<std::string>& r, std::vector<db::Value>& args) {
  args.push_back(r ? db::Value(*r) : db::Value());
  return "?";
}

}  // namespace

namespace detail {

Result<std::vector<Collection>> loadCollections(db::Conn& conn) {
  // Sorting by name is what gives Collections() its order.
  auto st = conn.Prepare(std::string(kSelectCollections) + " ORDER BY name");
  if (!st.ok()) return st.error();
  std::vector<Collection> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto c = collectionFromRow(*st);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

// An empty id or name returns ErrNoRows without a query. The single ?1 is used three times;
// ordering by (id = ?1) DESC prefers an id match when one collection's id equals another's name.
Result<Collection> loadCollection(db::Conn& conn, std::string_view idOrName) {
  if (idOrName.empty()) return db::ErrNoRows;
  auto st = conn.Prepare(std::string(kSelectCollections) +
                         " WHERE id = ?1 OR " + query::DialectOf(conn).EqualsIgnoringCase("name", "?1") +
                         " ORDER BY (id = ?1) DESC LIMIT 1");
  if (!st.ok()) return st.error();
  st->BindText(1, idOrName);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return db::ErrNoRows;
  return collectionFromRow(*st);
}

}  // namespace detail

Store::Store(db::Database& data, filesystem::FileSystem& files, LogFunc log)
    : data_(data), files_(files), log_(std::move(log)), impl_(std::make_unique<Impl>()) {
  // The cache starts as an empty snapshot, so lookups before Init find nothing instead of
  // dereferencing null.
  impl_->snapshot = std::make_shared<const CollectionSnapshot>();
  impl_->worker = std::thread([this] {
    std::unique_lock<std::mutex> l(impl_->bgMu);
    for (;;) {
      // Wakes when there is work or stop is set. Once stop is set, the worker keeps running queued
      // jobs and returns only when the queue is empty, so the destructor drains the queue.
      impl_->bgCv.wait(l, [&] { return impl_->stop || !impl_->queue.empty(); });
      if (impl_->queue.empty()) return;  // stop with nothing left
      auto fn = std::move(impl_->queue.front());
      impl_->queue.pop_front();
      // busy stays set while the job runs without the lock, so WaitBackground cannot return
      // between the pop and the job's end. Meanwhile RunInBackground can still queue more work.
      impl_->busy = true;
      l.unlock();
      fn();
      l.lock();
      impl_->busy = false;
      // Waiters are woken only when the queue has emptied after a job.
      if (impl_->queue.empty()) impl_->idleCv.notify_all();
    }
  });
}

Store::~Store() {
  {
    // stop is set under the lock so the worker's wait predicate cannot miss it between its check
    // and its sleep.
    std::lock_guard<std::mutex> l(impl_->bgMu);
    impl_->stop = true;
  }
  impl_->bgCv.notify_all();
  impl_->worker.join();
}

void Store::RunInBackground(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(impl_->bgMu);
    impl_->queue.push_back(std::move(fn));
  }
  impl_->bgCv.notify_one();
}

void Store::WaitBackground() {
  std::unique_lock<std::mutex> l(impl_->bgMu);
  impl_->idleCv.wait(l, [&] { return impl_->queue.empty() && !impl_->busy; });
}

void Store::Log(LogLevel level, std::string_view message, const LogAttrs& attrs) const {
  if (log_) {
    log_(level, message, attrs);
    return;
  }
  // Without a logger, each line is "LEVEL message k=v ..." on standard error; any level other than
  // Error, Warn and Info prints as DEBUG.
  const char* name = level == LogLevel::Error  ? "ERROR"
                     : level == LogLevel::Warn ? "WARN"
                     : level == LogLevel::Info ? "INFO"
                                               : "DEBUG";
  std::string line = std::string(name) + " " + std::string(message);
  for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
  std::fprintf(stderr, "%s\n", line.c_str());
}

Error Store::Init() {
  if (Error e = data_.Write([](db::Tx& tx) {
        // What the dialect's pieces rely on (nothing on SQLite), then the collections table.
        const query::Dialect& d = query::DialectOf(tx.conn());
        // The dialect's setup script runs only when it is not empty, in the same write as the
        // collections table; the cache is loaded only after that write succeeds.
        if (!d.Setup().empty()) {
          if (Error e = tx.conn().ExecScript(d.Setup())) return e;
        }
        return tx.conn().ExecScript(collectionsTable(d));
      })) {
    return e;
  }
  return ReloadCollections();
}

Error Store::ReloadCollections(db::Tx* tx) {
  // Starts as an error placeholder because a Result needs a value; the read replaces it.
  Result<std::vector<Collection>> all = Error::New("unset");
  if (Error e = data_.Read(
          [&](db::Conn& c) {
            all = detail::loadCollections(c);
            return all.ok() ? Error() : all.error();
          },
          tx)) {
    return e;
  }
  // Builds a new snapshot and swaps it in under cacheMu. Readers still holding the old snapshot
  // keep it alive. On a duplicate key, emplace keeps the first entry.
  auto snap = std::make_shared<CollectionSnapshot>();
  for (auto& c : *all) {
    auto p = std::make_shared<const Collection>(std::move(c));
    snap->all.push_back(p);
    snap->byId.emplace(p->id, p);
    snap->byLowerName.emplace(detail::lower(p->name), p);
  }
  std::lock_guard<std::mutex> l(impl_->cacheMu);
  impl_->snapshot = std::move(snap);
  return Error();
}

Result<std::shared_ptr<const Collection>> Store::FindCachedCollection(std::string_view idOrName) const {
  std::shared_ptr<const CollectionSnapshot> snap;
  {
    std::lock_guard<std::mutex> l(impl_->cacheMu);
    snap = impl_->snapshot;
  }
  // The id is tried first, then the lowercased name, both on the pointer copied under the lock.
  auto it = snap->byId.find(std::string(idOrName));
  if (it != snap->byId.end()) return it->second;
  auto jt = snap->byLowerName.find(detail::lower(idOrName));
  if (jt != snap->byLowerName.end()) return jt->second;
  return db::ErrNoRows;
}

std::vector<std::shared_ptr<const Collection>> Store::Collections() const {
  std::lock_guard<std::mutex> l(impl_->cacheMu);
  return impl_->snapshot->all;
}

Result<Collection> Store::FindCollection(std::string_view idOrName, db::Tx* tx) {
  Result<Collection> out = db::ErrNoRows;
  Error err = data_.Read(
      [&](db::Conn& c) {
        // The callback always succeeds, so a missing collection comes back as ErrNoRows in out and
        // not as a failed read.
        out = detail::loadCollection(c, idOrName);
        return Error();
      },
      tx);
  if (err) return err;
  return out;
}

Error Store::SaveCollection(Collection& c, db::Tx* tx) {
  // The timestamps are kept outside the transaction and copied into c only after the write
  // succeeds, so a failed save leaves c unmarked.
  Time created, updated;
  Error err = data_.Write(
      [&](db::Tx& t) -> Error {
        db::Conn& conn = t.conn();
        std::optional<Collection> old;
        {
          // The stored definition is found by id, so a renamed collection still has its old
          // definition and its table can be renamed.
          auto st = conn.Prepare(std::string(kSelectCollections) + " WHERE id = ? LIMIT 1");
          if (!st.ok()) return st.error();
          st->BindText(1, c.id);
          auto row = st->Step();
          if (!row.ok()) return row.error();
          if (*row) {
            auto o = collectionFromRow(*st);
            if (!o.ok()) return o.error();
            old = std::move(*o);
          }
        }
        if (Error e = checkCollection(conn, c, old ? &*old : nullptr)) return e;

        Time now = Time::Now();
        // created keeps the stored value unless that is zero; updated is always now.
        created = old && !old->created.IsZero() ? old->created : now;
        updated = now;
        Json fields = Json::array();
        for (const auto& f : c.fields()) fields.push_back(f->ToJSON());
        Json opts = Json::parse(c.options, nullptr, false);
        // Options that do not parse to a JSON object are stored as {}.
        if (!opts.is_object()) opts = Json::object();
        std::vector<db::Value> args = {c.id,
                                       int64_t{c.system ? 1 : 0},
                                       c.type,
                                       c.name,
                                       json::Write(fields),
                                       json::Write(detail::stringsJson(c.indexes))};
        std::string sql =
            "INSERT INTO _collections (id, system, type, name, fields, indexes, listRule, viewRule, "
            "createRule, updateRule, deleteRule, options, created, updated) VALUES (?, ?, ?, ?, ?, ?, ";
        // One statement per rule: each call appends its bound value, so the calls must run in
        // column order (the operands of one chained + are evaluated in no fixed order).
        sql += ruleOrNull(c.listRule, args);
        sql += ", ";
        sql += ruleOrNull(c.viewRule, args);
        sql += ", ";
        sql += ruleOrNull(c.createRule, args);
        sql += ", ";
        sql += ruleOrNull(c.updateRule, args);
        sql += ", ";
        sql += ruleOrNull(c.deleteRule, args);
        // The update on conflict leaves created out, so an existing row keeps its stored creation
        // time.
        sql += ", ?, ?, ?) ON CONFLICT (id) DO UPDATE SET system = excluded.system, type = "
               "excluded.type, name = excluded.name, fields = excluded.fields, indexes = "
               "excluded.indexes, listRule = excluded.listRule, viewRule = excluded.viewRule, "
               "createRule = excluded.createRule, updateRule = excluded.updateRule, deleteRule = "
               "excluded.deleteRule, options = excluded.options, updated = excluded.updated";
        args.push_back(json::Write(opts));
        args.push_back(created.StoredForm());
        args.push_back(updated.StoredForm());
        if (Error e = conn.Exec(sql, args)) return e;
        if (Error e = syncTable(conn, old ? &*old : nullptr, c)) return e;
        // After the outermost commit, the cache is reloaded, the listener runs, and the dialect's
        // optimize runs in a separate write. Failures are only logged because the save has already
        // committed.
        t.OnCommit([this] {
          if (Error e = ReloadCollections()) {
            Log(LogLevel::Error, "Failed to reload the collections", {{"error", e.Text()}});
          }
          if (onCollectionsChanged_) onCollectionsChanged_();
          const std::string_view optimize = query::DialectOf(data_).Optimize();
          Error opt = optimize.empty() ? Error()
                                       : data_.Write([&](db::Tx& o) { return o.conn().ExecScript(optimize); });
          if (opt) {
            Log(LogLevel::Warn, "Failed to run PRAGMA optimize after record table sync",
                {{"error", opt.Text()}});
          }
        });
        return Error();
      },
      tx);
  if (err) return err;
  c.MarkSaved();
  c.created = created;
  c.updated = updated;
  return Error();
}

Error Store::DeleteCollection(const Collection& c, db::Tx* tx) {
  // Checked again on the stored row below, since the passed copy may differ from what is stored.
  if (c.system) return Errorf("[%s] system collections cannot be deleted", c.name);
  return data_.Write(
      [&](db::Tx& t) -> Error {
        db::Conn& conn = t.conn();
        // All definitions are loaded to find the stored one and any other collection that has a
        // relation to this id. A self relation does not block the delete because the matching
        // collection is skipped before its fields are scanned.
        auto all = detail::loadCollections(conn);
        if (!all.ok()) return all.error();
        const Collection* stored = nullptr;
        std::vector<std::string> refs;
        for (const auto& o : *all) {
          if (o.id == c.id) {
            stored = &o;
            continue;
          }
          for (const auto& f : o.fields()) {
            auto* r = dynamic_cast<const RelationField*>(f.get());
            if (r && r->collectionId == c.id) {
              refs.push_back(o.name);
              // One entry per referencing collection, however many of its fields point here.
              break;
            }
          }
        }
        if (!stored) return db::ErrNoRows;
        if (stored->system) return Errorf("[%s] system collections cannot be deleted", stored->name);
        if (!refs.empty()) {
          std::string joined;
          for (const auto& r : refs) joined += (joined.empty() ? "" : ", ") + r;
          return Errorf("[%s] failed to delete due to existing relation references: %s",
                        stored->name, joined);
        }
        if (!db::IsSafeIdent(stored->name)) return Errorf("invalid collection name %q", stored->name);
        if (Error e = conn.ExecScript("DROP TABLE IF EXISTS " + db::QuoteIdent(stored->name))) {
          return e;
        }
        if (Error e = conn.Exec("DELETE FROM _collections WHERE id = ?", {stored->id})) return e;
        t.OnCommit([this] {
          if (Error e = ReloadCollections()) {
            Log(LogLevel::Error, "Failed to reload the collections", {{"error", e.Text()}});
          }
          if (onCollectionsChanged_) onCollectionsChanged_();
        });
        // The cleanup of the "<id>/" storage folder is attached to the transaction; the store's
        // header says it runs in the background after the commit.
        detail::StorageCleanup cleanup(*this);
        cleanup.AddFolder(stored->id + "/");
        cleanup.Schedule(t);
        return Error();
      },
      tx);
}

filter::Resolver Store::ResolverFor(const Collection& c) const {
  // The resolver holds its own copy of the collection, so it stays valid after c is gone. Names
  // that are not fields are rejected, and known ones come back as quoted "table"."field".
  auto col = std::make_shared<const Collection>(c);
  return [col](std::string_view name) -> Result<filter::Column> {
    if (!col->FieldByName(name) || !db::IsSafeIdent(name)) {
      return Errorf("unknown field %q", name);
    }
    return filter::Column{db::QuoteIdent(col->name) + "." + db::QuoteIdent(name)};
  };
}

}  // namespace ormund::records

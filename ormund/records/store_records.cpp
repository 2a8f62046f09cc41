// Record operations of Store: find, save, delete with cascade.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

#include "ormund/db/database.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/records/detail/storage_cleanup.h"
#include "ormund/records/detail/store_impl.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/records/store.h"
#include "ormund/util/random.h"

namespace ormund::records {

// Fills a record loaded from a row (Record's internals are the store's to set).
namespace {

// Number of referencing rows fetched per query during a cascade. deleteCascade keeps querying
// until a batch is shorter than this or brings no record it has not handled yet.
constexpr int kCascadeBatch = 4000;

// Maps a field name of one collection to a column qualified by the quoted table name, e.g. field
// title of posts becomes the quoted "posts"."title". A name that is not a field of the collection,
// or that fails IsSafeIdent, becomes an "unknown field" error. The shared_ptr is moved into the
// lambda so the collection outlives the caller.
filter::Resolver resolverOf(std::shared_ptr<const Collection> col) {
  return [col = std::move(col)](std::string_view name) -> Result<filter::Column> {
    if (!col->FieldByName(name) || !db::IsSafeIdent(name)) return Errorf("unknown field %q", name);
    return filter::Column{db::QuoteIdent(col->name) + "." + db::QuoteIdent(name)};
  };
}

// Reads the rows of a prepared, bound statement as records of col.
Error readRecords(db::Stmt& st, const std::shared_ptr<const Collection>& col,
                  std::vector<Record>& out, size_t max = SIZE_MAX) {
  // Per result column, the index of the collection field of the same name. It is built once, from
  // the first row's statement metadata. Columns mapped to a negative index are skipped below.
  std::vector<int> fieldOf;
  const auto& fields = col->fields();
  // Stops after max records. FindRecordById passes 1, so only one row is stepped.
  while (out.size() < max) {
    auto row = st.Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    if (fieldOf.empty()) {
      int n = st.ColumnCount();
      fieldOf.resize(static_cast<size_t>(n));
      for (int i = 0; i < n; i++) fieldOf[static_cast<size_t>(i)] = col->FieldIndex(st.ColumnName(i));
    }
    // Every field starts from its empty value, so fields for which the query returned no column
    // still hold a value of their type.
    std::vector<FieldValue> values(fields.size());
    for (size_t i = 0; i < fields.size(); i++) values[i] = fields[i]->EmptyValue();
    for (size_t i = 0; i < fieldOf.size(); i++) {
      int fi = fieldOf[i];
      if (fi < 0) continue;
      values[static_cast<size_t>(fi)] = fields[static_cast<size_t>(fi)]->FromColumn(st, static_cast<int>(i));
    }
    out.push_back(Record::Loaded(col, std::move(values)));
  }
  return Error();
}

// Storage key of one file, made of the collection id, record id and file name joined by '/', e.g.
// "c1/r9/a.png". DeleteRecord removes the folder "c1/r9/" that holds all of a record's files.
std::string storageKey(const Collection& c, std::string_view id, std::string_view name) {
  std::string k = c.id;
  k += '/';
  k += id;
  k += '/';
  k += name;
  return k;
}

}  // namespace

// Uses the cached collection only, so the new record shares that cached definition.
Result<Record> Store::NewRecord(std::string_view collectionIdOrName) const {
  auto col = FindCachedCollection(collectionIdOrName);
  if (!col.ok()) return col.error();
  return Record(*col);
}

namespace {
// Without a transaction the cached collection is returned. Inside one, the collection is looked up
// through that transaction and copied into a new shared_ptr.
Result<std::shared_ptr<const Collection>> collectionFor(Store& s, std::string_view idOrName,
                                                        db::Tx* tx) {
  if (!tx) return s.FindCachedCollection(idOrName);
  auto c = s.FindCollection(idOrName, tx);
  if (!c.ok()) return c.error();
  return std::make_shared<const Collection>(std::move(*c));
}
}  // namespace

Result<Record> Store::FindRecordById(std::string_view collectionIdOrName, std::string_view id,
                                     db::Tx* tx) {
  auto col = collectionFor(*this, collectionIdOrName, tx);
  if (!col.ok()) return col.error();
  // An empty id or a collection name failing IsSafeIdent is reported as ErrNoRows, the same as a
  // missing row, and no query runs.
  if (id.empty() || !db::IsSafeIdent((*col)->name)) return db::ErrNoRows;
  std::string sql = "SELECT * FROM " + db::QuoteIdent((*col)->name) + " WHERE \"id\" = ? LIMIT 1";
  std::vector<Record> out;
  // When tx is given, the read runs on that transaction's connection.
  Error err = data_.Read(
      [&](db::Conn& c) -> Error {
        auto st = c.Prepare(sql);
        if (!st.ok()) return st.error();
        st->BindText(1, id);
        return readRecords(*st, *col, out, 1);
      },
      tx);
  if (err) return err;
  if (out.empty()) return db::ErrNoRows;
  return std::move(out.front());
}

Result<std::vector<Record>> Store::FindRecords(std::string_view collectionIdOrName,
                                               const FindOptions& opts, db::Tx* tx) {
  auto col = collectionFor(*this, collectionIdOrName, tx);
  if (!col.ok()) return col.error();
  if (!db::IsSafeIdent((*col)->name)) return Errorf("invalid collection name %q", (*col)->name);
  auto resolve = resolverOf(*col);
  // Filter and sort are compiled with the store's dialect through the same resolver, so an unknown
  // field fails here, before any SQL runs.
  auto cond = filter::Compile(query::DialectOf(data_), opts.filter, resolve, opts.params);
  if (!cond.ok()) return cond.error();
  auto order = filter::CompileSort(query::DialectOf(data_), opts.sort, resolve);
  if (!order.ok()) return order.error();
  std::string table = db::QuoteIdent((*col)->name);
  std::string sql = "SELECT " + table + ".* FROM " + table;
  if (!cond->sql.empty()) sql += " WHERE " + cond->sql;
  if (!order->empty()) sql += " ORDER BY " + *order;
  std::vector<db::Value> args = cond->args;
  // A limit or an offset adds the dialect's limit/offset clause and binds two values after the
  // condition's arguments. An offset alone binds -1 as the limit: limit 0 with offset 20 binds
  // (-1, 20).
  if (opts.limit > 0 || opts.offset > 0) {
    sql += " ";
    sql += query::DialectOf(data_).LimitOffset();
    args.push_back(int64_t{opts.limit > 0 ? opts.limit : -1});
    args.push_back(int64_t{opts.offset});
  }
  std::vector<Record> out;
  Error err = data_.Read(
      [&](db::Conn& c) -> Error {
        auto st = c.Prepare(sql);
        if (!st.ok()) return st.error();
        st->BindAll(args);
        return readRecords(*st, *col, out);
      },
      tx);
  if (err) return err;
  return out;
}

// Packs the arguments into FindOptions. A limit and offset of 0 add no clause.
Result<std::vector<Record>> Store::FindRecordsByFilter(std::string_view collectionIdOrName,
                                                       std::string_view filter,
                                                       std::string_view sort, int limit,
                                                       int offset, const filter::Params& params,
                                                       db::Tx* tx) {
  FindOptions o;
  o.filter = filter;
  o.sort = sort;
  o.limit = limit;
  o.offset = offset;
  o.params = params;
  return FindRecords(collectionIdOrName, o, tx);
}

// Limit 1 and no sort, so the "first" record is whichever row the database returns first. An empty
// result becomes ErrNoRows.
Result<Record> Store::FindFirstRecordByFilter(std::string_view collectionIdOrName,
                                              std::string_view filter, const filter::Params& params,
                                              db::Tx* tx) {
  FindOptions o;
  o.filter = filter;
  o.params = params;
  o.limit = 1;
  auto r = FindRecords(collectionIdOrName, o, tx);
  if (!r.ok()) return r.error();
  if (r->empty()) return db::ErrNoRows;
  return std::move(r->front());
}

// Compiles the filter the same way FindRecords does and reads count(*) from the first column of
// the single result row.
Result<int64_t> Store::CountRecords(std::string_view collectionIdOrName, std::string_view filter,
                                    const filter::Params& params, db::Tx* tx) {
  auto col = collectionFor(*this, collectionIdOrName, tx);
  if (!col.ok()) return col.error();
  if (!db::IsSafeIdent((*col)->name)) return Errorf("invalid collection name %q", (*col)->name);
  auto cond = filter::Compile(query::DialectOf(data_), filter, resolverOf(*col), params);
  if (!cond.ok()) return cond.error();
  std::string table = db::QuoteIdent((*col)->name);
  std::string sql = "SELECT count(*) FROM " + table;
  if (!cond->sql.empty()) sql += " WHERE " + cond->sql;
  int64_t n = 0;
  Error err = data_.Read(
      [&](db::Conn& c) -> Error {
        auto st = c.Prepare(sql);
        if (!st.ok()) return st.error();
        st->BindAll(cond->args);
        auto row = st->Step();
        if (!row.ok()) return row.error();
        n = st->ColumnInt(0);
        return Error();
      },
      tx);
  if (err) return err;
  return n;
}

// Validates, uploads new files, stamps autodates and writes one INSERT or UPDATE inside a
// transaction. On commit it runs the change listener and the removal of replaced files. The
// record's state is updated only when the whole save succeeded.
Error Store::SaveRecord(Record& r, db::Tx* tx) {
  const Collection& col = *r.collection_;
  if (!db::IsSafeIdent(col.name)) return Errorf("invalid collection name %q", col.name);
  const auto& fields = col.fields();
  int idIndex = col.FieldIndex("id");
  if (idIndex < 0) return Errorf("collection %s has no id field", col.name);
  // idValue is a reference into r.values_, so a generated id is written into the record itself
  // before the copy below.
  auto& idValue = r.values_[static_cast<size_t>(idIndex)];
  // Only a new record with an empty id gets a random id. Validation learns through ctx that the id
  // was generated.
  const bool generatedId = r.isNew_ && ValueText(idValue).empty();
  if (generatedId) idValue = RandomId();
  const std::string id = ValueText(idValue);

  // The save works on a copy, so autodate stamps reach r only after success.
  std::vector<FieldValue> values = r.values_;
  // Files this save replaces or detaches: removed only after the commit.
  std::vector<std::string> replaced;
  // Collects file names present in the original values but gone from the current ones. For
  // example, original ["a.png","b.png"] and now ["b.png"] give replaced = ["a.png"].
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i]->Type() != "file") continue;
    auto now = detail::toList(values[i]);
    for (const auto& name : detail::toList(r.original_[i])) {
      if (std::find(now.begin(), now.end(), name) == now.end()) replaced.push_back(name);
    }
  }

  // The save's only write is one statement, which either happens whole or not at all, so inside
  // a caller's transaction it needs no savepoint of its own (unless the engine ends the whole
  // transaction at a failed statement); files it uploaded are removed here when it fails, or by
  // the caller's rollback.
  auto uploaded = std::make_shared<std::vector<std::string>>();
  // Deletes the uploaded keys and then clears the list, so a second run, first from the rollback
  // hook and then from the explicit call below, deletes nothing twice. A failed delete is only
  // logged. The shared_ptr keeps the list alive for a rollback hook that runs after SaveRecord
  // returns.
  auto removeUploaded = [this, uploaded] {
    for (const auto& key : *uploaded) {
      if (Error e = files_.Delete(key)) {
        Log(LogLevel::Warn, "Failed to cleanup the new uploaded file after record db write failure",
            {{"file", key}, {"error", e.Text()}});
      }
    }
    uploaded->clear();
  };
  auto save = [&](db::Tx& t) -> Error {
    // Checks.
    ValidationContext ctx{*this, t.conn(), r, generatedId, Error()};
    ValidationErrors errs;
    // All fields are validated before returning, so every field error is reported at once. A
    // lookup error raised during validation wins over field errors.
    for (size_t i = 0; i < fields.size(); i++) {
      if (auto fe = fields[i]->Validate(ctx, values[i])) errs.fields.emplace(fields[i]->name, std::move(*fe));
    }
    if (ctx.lookupErr) return ctx.lookupErr;
    if (!errs.fields.empty()) return NewValidationError(std::move(errs));

    // Files: written first; removed again when the save fails or the transaction rolls back.
    t.OnRollback(removeUploaded);
    for (const auto& [fieldName, files] : r.newFiles_) {
      int fi = col.FieldIndex(fieldName);
      if (fi < 0) continue;
      auto names = detail::toList(values[static_cast<size_t>(fi)]);
      for (const File& f : files) {
        // Only files whose name is still in the field's value are uploaded. Unknown field names
        // were skipped above.
        if (std::find(names.begin(), names.end(), f.Name()) == names.end()) continue;
        std::string key = storageKey(col, id, f.Name());
        if (Error e = files_.Upload(key, f.Bytes())) {
          // The first failed upload ends the save. Files already uploaded go through the rollback
          // hook or through the explicit removeUploaded call.
          return Errorf("failed to upload all files: %q: %w", f.Name(), e);
        }
        uploaded->push_back(key);
      }
    }

    // Autodates.
    for (size_t i = 0; i < fields.size(); i++) {
      auto* ad = dynamic_cast<const AutodateField*>(fields[i].get());
      if (!ad) continue;
      if ((r.isNew_ && ad->onCreate) || (!r.isNew_ && ad->onUpdate)) {
        values[i] = Time::Now().StoredForm();  // each field reads the clock on its own
      }
    }

    // The row.
    std::string table = db::QuoteIdent(col.name);
    std::string sql;
    // INSERT names every field with one '?' each: fields id and title give ("id", "title") VALUES
    // (?, ?). UPDATE sets every field and matches on originalId_, bound as placeholder
    // fields.size() + 1, so a changed id updates the row stored under the old id.
    if (r.isNew_) {
      sql = "INSERT INTO " + table + " (";
      std::string marks;
      for (size_t i = 0; i < fields.size(); i++) {
        if (i) {
          sql += ", ";
          marks += ", ";
        }
        sql += db::QuoteIdent(fields[i]->name);
        marks += '?';
      }
      sql += ") VALUES (" + marks + ")";
    } else {
      sql = "UPDATE " + table + " SET ";
      for (size_t i = 0; i < fields.size(); i++) {
        if (i) sql += ", ";
        sql += db::QuoteIdent(fields[i]->name) + " = ?";
      }
      sql += " WHERE \"id\" = ?";
    }
    auto st = t.conn().Prepare(sql);
    if (!st.ok()) return st.error();
    for (size_t i = 0; i < fields.size(); i++) st->Bind(static_cast<int>(i + 1), fields[i]->ToColumn(values[i]));
    if (!r.isNew_) st->BindText(static_cast<int>(fields.size() + 1), r.originalId_);
    if (Error e = st->Exec()) return e;
    // An UPDATE that changed no row means no row has originalId_. ErrNoRows fails the save.
    if (!r.isNew_ && t.conn().Changes() == 0) return db::ErrNoRows;

    // The listener gets a copy built as the record will read after the commit, and it is called
    // only when the transaction commits.
    if (onChange_) {
      // The record as it will read once committed.
      auto committed = std::make_shared<Record>(r);
      committed->values_ = values;
      committed->isNew_ = false;
      committed->originalId_ = id;
      committed->newFiles_.clear();
      committed->plainPasswords_.clear();
      committed->rememberFiles();
      t.OnCommit([this, committed, action = r.isNew_ ? ChangeAction::Create : ChangeAction::Update] {
        onChange_(action, *committed);
      });
    }
    detail::StorageCleanup cleanup(*this);
    for (const auto& n : replaced) cleanup.AddFile(storageKey(col, id, n));
    cleanup.Schedule(t);
    return Error();
  };
  Error err;
  if (tx) {
    // Inside a caller's transaction, the uploads are removed at once on failure, because that
    // transaction may still commit and never run the rollback hook.
    err = query::DialectOf(data_).FailedStatementSpoilsTransaction() ? tx->Nested(save) : save(*tx);
    if (err) removeUploaded();
  } else {
    // Without tx, data_.Write opens and finishes its own transaction, and its rollback runs
    // removeUploaded.
    err = data_.Write(save);
  }
  if (err) return err;
  // Only after success: the copied values, including the id and autodates, become the record's.
  // The files are remembered as original, so the next save compares against them. The record is no
  // longer new, and pending uploads and plain passwords are dropped.
  r.values_ = std::move(values);
  r.rememberFiles();
  r.isNew_ = false;
  r.originalId_ = id;
  r.newFiles_.clear();
  r.plainPasswords_.clear();
  return Error();
}

namespace {

// One row removed by a cascade. Its ids name the storage folder to remove, and the record copy is
// handed to the change listener after the commit.
struct Deleted {
  std::string collectionId, recordId;
  std::shared_ptr<const Record> record;  // for the change listener
};

// Deletes one row and walks the relations that point at it, in the open transaction.
Error deleteCascade(Store& store, db::Conn& conn, const std::vector<Collection>& all,
                    const Collection& col, const std::string& id, const Record& self,
                    std::vector<Deleted>& deleted, int depth) {
  // Bounds the recursion: a chain of more than 64 nested cascades fails the whole delete.
  if (depth > 64) return Error::New("relation cascade nested too deeply");
  if (!db::IsSafeIdent(col.name)) return Errorf("invalid collection name %q", col.name);
  if (Error e = conn.Exec("DELETE FROM " + db::QuoteIdent(col.name) + " WHERE \"id\" = ?", {id})) return e;
  // No changed row gives ErrNoRows, in nested calls too, and that fails the whole delete.
  if (conn.Changes() == 0) return db::ErrNoRows;
  deleted.push_back({col.id, id, std::make_shared<const Record>(self)});

  const query::Dialect& d = query::DialectOf(conn);
  // Every collection, col itself included, is scanned for relation fields that point at col.id.
  for (const auto& ref : all) {  // by name
    if (!db::IsSafeIdent(ref.name)) continue;
    auto refPtr = std::make_shared<const Collection>(ref);
    for (const auto& f : ref.fields()) {
      auto* rel = dynamic_cast<const RelationField*>(f.get());
      if (!rel || rel->collectionId != col.id || !db::IsSafeIdent(rel->name)) continue;
      std::string column = db::QuoteIdent(rel->name);
      // A multiple relation matches rows whose JSON array contains the id, through the dialect's
      // JSON table functions. A single relation matches by equality. Both use ?1, bound once with
      // id.
      std::string where = rel->IsMultiple()
                              ? "EXISTS (SELECT 1 FROM " + d.JsonEach(d.JsonArrayOrEmpty(column)) +
                                    " WHERE value = ?1)"
                              : column + " = ?1";
      std::string sql = "SELECT * FROM " + db::QuoteIdent(ref.name) + " WHERE " + where +
                        " LIMIT " + std::to_string(kCascadeBatch);
      // Updated or deleted rows stop matching, so the next query returns rows not handled yet.
      // seen guards against rows that come back anyway, and a batch with nothing new ends the
      // loop.
      std::set<std::string> seen;
      for (;;) {
        std::vector<Record> batch;
        {
          auto st = conn.Prepare(sql);
          if (!st.ok()) return st.error();
          st->BindText(1, id);
          if (Error e = readRecords(*st, refPtr, batch)) return e;
        }
        bool progressed = false;
        for (auto& rec : batch) {
          if (!seen.insert(rec.Id()).second) continue;
          progressed = true;
          auto list = rec.GetStringList(rel->name);
          // Removes every occurrence of the id: ["x","y","x"] minus "x" leaves ["y"]. A single
          // relation becomes an empty list.
          list.erase(std::remove(list.begin(), list.end(), id), list.end());
          // With cascadeDelete and no references left, the referencing record is deleted
          // recursively. Otherwise a required relation left empty aborts the whole delete, and any
          // other case is updated in place.
          if (rel->cascadeDelete && list.empty()) {
            if (Error e = deleteCascade(store, conn, all, ref, rec.Id(), rec, deleted, depth + 1)) return e;
            continue;
          }
          if (rel->required && list.empty()) {
            return Errorf(
                "the record cannot be deleted because it is part of a required reference in record "
                "%s (%s collection)",
                rec.Id(), ref.name);
          }
          // Saved with the shortened list, without the checks of a save.
          FieldValue v = detail::fromList(list, rel->IsMultiple());
          std::string set = column + " = ?";
          std::vector<db::Value> args = {rel->ToColumn(v)};
          // Autodate fields with onUpdate are refreshed in the same UPDATE, as a save would do.
          for (const auto& g : ref.fields()) {
            auto* ad = dynamic_cast<const AutodateField*>(g.get());
            if (ad && ad->onUpdate && db::IsSafeIdent(ad->name)) {
              set += ", " + db::QuoteIdent(ad->name) + " = ?";
              args.push_back(db::Value(Time::Now().StoredForm()));
            }
          }
          args.push_back(db::Value(rec.Id()));
          if (Error e = conn.Exec("UPDATE " + db::QuoteIdent(ref.name) + " SET " + set + " WHERE \"id\" = ?", args)) {
            return e;
          }
        }
        // A full batch with progress may hide more matching rows, so the query runs again.
        if (!progressed || batch.size() < static_cast<size_t>(kCascadeBatch)) break;
      }
    }
  }
  return Error();
}

}  // namespace

// Deletes the row, cascades through relations and, after the commit, notifies the listener once
// per deleted record in deletion order, then removes each one's file folder. Everything runs in
// one transaction (tx when given), so an error anywhere undoes all of it.
Error Store::DeleteRecord(const Record& r, db::Tx* tx) {
  // OriginalId is preferred, so a record whose id was changed in memory still deletes its stored
  // row.
  const std::string id = r.OriginalId().empty() ? r.Id() : r.OriginalId();
  if (id.empty()) return db::ErrNoRows;
  return data_.Write(
      [&](db::Tx& t) -> Error {
        // Collections are read through the transaction's connection, not from the cache.
        auto all = detail::loadCollections(t.conn());
        if (!all.ok()) return all.error();
        auto deleted = std::make_shared<std::vector<Deleted>>();
        if (Error e = deleteCascade(*this, t.conn(), *all, r.collection(), id, r, *deleted, 0)) return e;
        if (onChange_) {
          t.OnCommit([this, deleted] {
            for (const auto& d : *deleted) onChange_(ChangeAction::Delete, *d.record);
          });
        }
        detail::StorageCleanup cleanup(*this);
        for (const auto& d : *deleted) cleanup.AddFolder(d.collectionId + "/" + d.recordId + "/");
        cleanup.Schedule(t);
        return Error();
      },
      tx);
}

// Walks storageRoot/<collection id>/<record id>/ for each collection with a file field and returns
// the number of files removed. A lookup error other than ErrNoRows aborts the walk.
Result<int> Store::RemoveOrphanFiles(const std::string& storageRoot, std::chrono::seconds minAge) {
  namespace fs = std::filesystem;
  int removed = 0;
  const auto cutoff = fs::file_time_type::clock::now() - minAge;
  // minAge 0 treats every file as old enough. A file whose time cannot be read is kept.
  auto oldEnough = [&](const fs::directory_entry& e) {
    std::error_code tec;
    return minAge.count() == 0 || (e.last_write_time(tec) < cutoff && !tec);
  };
  for (const auto& col : Collections()) {
    bool hasFiles = false;
    for (const auto& f : col->fields()) hasFiles |= dynamic_cast<const FileField*>(f.get()) != nullptr;
    std::error_code ec;
    const fs::path root = fs::path(storageRoot) / col->id;
    if (!hasFiles || !fs::is_directory(root, ec)) continue;
    for (const auto& dir : fs::directory_iterator(root, ec)) {
      if (!dir.is_directory(ec)) continue;
      const std::string id = dir.path().filename().string();
      auto rec = FindRecordById(col->id, id);
      if (!rec.ok()) {
        if (!Is(rec.error(), db::ErrNoRows)) return rec.error();
        // The folder has no record. With minAge above 0, only its old regular files are removed
        // and the folder stays. With minAge 0, the whole folder is removed.
        if (minAge.count() > 0) {
          // File by file: a record another node is creating has young files and no row yet.
          for (const auto& file : fs::directory_iterator(dir.path(), ec)) {
            std::error_code rm;
            if (file.is_regular_file(ec) && oldEnough(file) && fs::remove(file.path(), rm)) ++removed;
          }
          continue;
        }
        std::error_code rm;
        int n = static_cast<int>(fs::remove_all(dir.path(), rm));
        if (rm) return Errorf("removing %s: %s", dir.path().string(), rm.message());
        // remove_all counts the folder too: a folder with 3 files returns 4, and 3 are counted.
        removed += n > 0 ? n - 1 : 0;  // the files, not their folder
        continue;
      }
      // File names referenced by any file field of the record. Files in the folder not named
      // there, and old enough, are removed.
      std::set<std::string> named;
      for (const auto& f : col->fields()) {
        if (!dynamic_cast<const FileField*>(f.get())) continue;
        if (const FieldValue* v = rec->Get(f->name)) {
          for (auto& n : detail::toList(*v)) named.insert(std::move(n));
        }
      }
      for (const auto& file : fs::directory_iterator(dir.path(), ec)) {
        if (!file.is_regular_file(ec) || named.count(file.path().filename().string()) || !oldEnough(file)) continue;
        std::error_code rm;
        if (fs::remove(file.path(), rm)) ++removed;
      }
    }
  }
  return removed;
}

}  // namespace ormund::records

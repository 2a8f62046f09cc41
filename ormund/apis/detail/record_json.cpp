/*
 * Serializes records into the JSON the records API returns and resolves "expand" relation paths
 * into nested JSON text. RecordWriter builds a key-sorted entry list once per collection, and
 * Append then only walks that list. ExpandRecords parses the expand string into a tree.
 * expandLevel handles one tree level: it gathers related ids, loads them in batches through the
 * target's view rule via loadWritten, and maps the written JSON back to each source record.
 * loadWritten calls expandLevel again for deeper levels before writing each loaded record with its
 * own expansions.
 */
#include "ormund/apis/detail/record_json.h"

#include <algorithm>
#include <set>

#include "ormund/auth/options.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/log/logger.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/query/record_query.h"
#include "ormund/records/collection.h"
#include "ormund/records/field_types.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace ormund::apis::detail {

// Takes the client's superuser flag and account identity once, so Append can decide email
// visibility for each record. Each field entry keeps its index i, which Append uses to index both
// c.fields() and r.values().
RecordWriter::RecordWriter(const records::Collection& c, const RequestInfo& info) : c_(c) {
  superuser_ = info.IsSuperuser();
  if (info.auth) {
    authCollection_ = info.auth->collection().id;
    authId_ = info.auth->Id();
  }
  const auto& fields = c.fields();
  for (size_t i = 0; i < fields.size(); i++) {
    const auto& f = *fields[i];
    if (f.hidden || f.Type() == "password") continue;
    Entry e;
    e.key = f.name;
    e.field = static_cast<int>(i);
    e.email = c.IsAuth() && f.name == auth::kEmailField;
    entries_.push_back(std::move(e));
  }
  entries_.push_back({"collectionId", -1, Entry::Kind::CollectionId, false});
  entries_.push_back({"collectionName", -1, Entry::Kind::CollectionName, false});
  entries_.push_back({"expand", -1, Entry::Kind::Expand, false});
  // Sorting by key puts the three extra members among the field names in byte order.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

void RecordWriter::Append(std::string& out, const records::Record& r, const ExpandMap* expand) const {
  json::Writer w(out);
  w.BeginObject();
  const auto& fields = c_.fields();
  const auto& values = r.values();
  for (const auto& e : entries_) {
    switch (e.kind) {
      case Entry::Kind::CollectionId:
        w.Key(e.key).String(c_.id);
        break;
      case Entry::Kind::CollectionName:
        w.Key(e.key).String(c_.name);
        break;
      case Entry::Kind::Expand:
        // Expansion values are already serialized JSON and are written raw. An empty map writes no
        // "expand" member.
        if (expand && !expand->empty()) {
          w.Key(e.key).BeginObject();
          for (const auto& [k, v] : *expand) w.Key(k).Raw(v);
          w.EndObject();
        }
        break;
      case Entry::Kind::Field: {
        // The email is written only for superusers, for the client's own account (same collection
        // id and record id), or when emailVisibility is true. The continue skips the key entirely.
        if (e.email && !superuser_ && !(authCollection_ == c_.id && authId_ == r.Id()) &&
            !r.GetBool(auth::kEmailVisibilityField)) {
          continue;
        }
        w.Key(e.key);
        fields[static_cast<size_t>(e.field)]->WriteJSON(w, values[static_cast<size_t>(e.field)]);
        break;
      }
    }
  }
  w.EndObject();
}

namespace {

using query::CollectionPtr;
using query::QueryRecords;
using query::RuleCondition;
using query::SqlPart;

// kMaxExpandDepth bounds nesting both when parsing and when walking. kIdsPerQuery caps how many
// ids one query filters on.
constexpr int kMaxExpandDepth = 6;
constexpr size_t kIdsPerQuery = 500;

struct Tree {
  std::map<std::string, Tree> children;
};

void warn(core::App& app, std::string_view path, const std::string& why) {
  app.Logger().Warn("Failed to expand relation", {{"expand", std::string(path)}, {"error", why}});
}

std::vector<ExpandMap> expandLevel(core::App& app, const CollectionPtr& coll,
                                   const std::vector<records::Record>& recs, const Tree& tree,
                                   const RequestInfo& info, int depth, const std::string& prefix);

// Loads the records of target passing its view rule and the extra condition, and writes each one's
// JSON with its own expansions. Returns id -> JSON text, and the records in load order.
Error loadWritten(core::App& app, const CollectionPtr& target, const SqlPart& cond, const Tree& sub,
                  const RequestInfo& info, int depth, const std::string& path,
                  std::vector<records::Record>& loaded, std::vector<std::string>& written) {
  // When the view rule yields a condition, it joins cond in the where list. A rule evaluation
  // error aborts this load.
  auto rule = RuleCondition(app, target, target->viewRule, info);
  if (!rule.ok()) return rule.error();
  std::vector<SqlPart> where{cond};
  if (*rule) where.push_back(**rule);
  // Records are moved out of the read callback. Nested expansion and writing happen after the read
  // returns.
  Error err = app.DataDB().Read([&](db::Conn& conn) -> Error {
    auto recs = QueryRecords(conn, target, where);
    if (!recs.ok()) return recs.error();
    for (auto& r : *recs) loaded.push_back(std::move(r));
    return Error();
  });
  if (err) return err;
  std::vector<ExpandMap> subs;
  // subs runs parallel to loaded by index. When there are no deeper paths it stays empty, and null
  // is passed to Write.
  if (!sub.children.empty()) subs = expandLevel(app, target, loaded, sub, info, depth + 1, path + ".");
  RecordWriter writer(*target, info);
  written.reserve(loaded.size());
  for (size_t i = 0; i < loaded.size(); i++) {
    written.push_back(writer.Write(loaded[i], subs.empty() ? nullptr : &subs[i]));
  }
  return Error();
}

std::vector<ExpandMap> expandLevel(core::App& app, const CollectionPtr& coll,
                                   const std::vector<records::Record>& recs, const Tree& tree,
                                   const RequestInfo& info, int depth, const std::string& prefix) {
  // Always one map per input record, even when nothing expands.
  std::vector<ExpandMap> out(recs.size());
  if (recs.empty()) return out;
  auto& store = app.Records();
  for (const auto& [name, sub] : tree.children) {
    const std::string path = prefix + name;
    // A path that goes too deep is logged and skipped instead of failing the request.
    if (depth >= kMaxExpandDepth) {
      warn(app, path, "too deeply nested");
      continue;
    }
    const records::Field* f = coll->FieldByName(name);
    if (f) {
      auto* rel = dynamic_cast<const records::RelationField*>(f);
      // A hidden relation field seen by a client that is not a superuser is logged with the same
      // message as a field that is not a relation.
      if (!rel || (f->hidden && !info.IsSuperuser())) {
        warn(app, path, "not a relation field");
        continue;
      }
      auto target = store.FindCachedCollection(rel->collectionId);
      if (!target.ok()) {
        warn(app, path, "the related collection is missing");
        continue;
      }
      // Without a view rule, only superusers see related records; others get nothing and no
      // warning is logged.
      if (!(*target)->viewRule && !info.IsSuperuser()) continue;  // not visible to this client
      // Ids are deduplicated across all records in first-seen order, so each related record is
      // loaded once.
      std::vector<std::string> ids;
      std::set<std::string> seen;
      for (const auto& r : recs) {
        for (auto& id : r.GetStringList(name)) {
          if (seen.insert(id).second) ids.push_back(std::move(id));
        }
      }
      std::map<std::string, std::string> byId;
      bool failed = false;
      // 1200 ids run as [0,500), [500,1000) and [1000,1200). A failing batch logs a warning and
      // drops this field for every record, including results from earlier batches.
      for (size_t from = 0; from < ids.size() && !failed; from += kIdsPerQuery) {
        size_t to = std::min(ids.size(), from + kIdsPerQuery);
        std::vector<records::Record> loaded;
        std::vector<std::string> written;
        if (Error e = loadWritten(app, *target, query::ColumnIn(**target, "id", ids, from, to), sub, info, depth,
                                  path, loaded, written)) {
          warn(app, path, e.Text());
          failed = true;
          break;
        }
        // Ids that were not loaded, whether missing or filtered out by the view rule, are absent
        // from byId and so disappear from the output.
        for (size_t i = 0; i < loaded.size(); i++) byId[loaded[i].Id()] = std::move(written[i]);
      }
      if (failed) continue;
      for (size_t i = 0; i < recs.size(); i++) {
        auto list = recs[i].GetStringList(name);
        // A multiple relation gives an array in the record's own id order, with no member if none
        // of its ids loaded. A single relation uses the last id in the list.
        if (rel->IsMultiple()) {
          std::string arr = "[";
          bool any = false;
          for (const auto& id : list) {
            auto it = byId.find(id);
            if (it == byId.end()) continue;
            if (any) arr += ',';
            arr += it->second;
            any = true;
          }
          arr += ']';
          if (any) out[i][name] = std::move(arr);
        } else if (!list.empty()) {
          auto it = byId.find(list.back());
          if (it != byId.end()) out[i][name] = it->second;
        }
      }
      continue;
    }
    // other_via_field: the records of another collection whose relation field points here.
    size_t via = name.find("_via_");
    if (via == std::string::npos) {
      warn(app, path, "unknown relation field");
      continue;
    }
    auto other = store.FindCachedCollection(name.substr(0, via));
    const records::Field* rf = other.ok() ? (*other)->FieldByName(name.substr(via + 5)) : nullptr;
    auto* rel = dynamic_cast<const records::RelationField*>(rf);
    // The field must be a relation pointing back at coll itself.
    if (!rel || rel->collectionId != coll->id || (rf->hidden && !info.IsSuperuser())) {
      warn(app, path, "unknown back relation");
      continue;
    }
    if (!(*other)->viewRule && !info.IsSuperuser()) continue;
    std::vector<std::string> ids;
    for (const auto& r : recs) ids.push_back(r.Id());
    std::map<std::string, std::vector<std::string>> byRef;
    bool failed = false;
    for (size_t from = 0; from < ids.size() && !failed; from += kIdsPerQuery) {
      size_t to = std::min(ids.size(), from + kIdsPerQuery);
      // A multi-valued relation field needs a list-containment condition; a single-valued one uses
      // a plain IN on the column.
      SqlPart cond = rel->IsMultiple() ? query::ListHoldsAny(query::DialectOf(app.DataDB()), **other, rf->name, ids, from, to)
                                       : query::ColumnIn(**other, rf->name, ids, from, to);
      std::vector<records::Record> loaded;
      std::vector<std::string> written;
      if (Error e = loadWritten(app, *other, cond, sub, info, depth, path, loaded, written)) {
        warn(app, path, e.Text());
        failed = true;
        break;
      }
      for (size_t i = 0; i < loaded.size(); i++) {
        // A loaded record that references several source records is added under each of them.
        for (const auto& ref : loaded[i].GetStringList(rf->name)) byRef[ref].push_back(written[i]);
      }
    }
    if (failed) continue;
    // Only records that have at least one back reference get a member, and it is always an array.
    for (size_t i = 0; i < recs.size(); i++) {
      auto it = byRef.find(recs[i].Id());
      if (it == byRef.end()) continue;
      std::string arr = "[";
      for (size_t k = 0; k < it->second.size(); k++) {
        if (k) arr += ',';
        arr += it->second[k];
      }
      arr += ']';
      out[i][name] = std::move(arr);
    }
  }
  return out;
}

}  // namespace

std::vector<ExpandMap> ExpandRecords(core::App& app, const std::vector<records::Record>& recs,
                                     std::string_view expand, const RequestInfo& info) {
  // Items are split on commas, trimmed of spaces and split on dots into a tree, and shared
  // prefixes merge: "a.b, a.c" gives a{b,c}. The loop runs while i <= size, so the last item is
  // read and the loop ends at i = size+1.
  Tree tree;
  size_t i = 0;
  while (i <= expand.size()) {
    size_t end = expand.find(',', i);
    if (end == std::string_view::npos) end = expand.size();
    std::string_view item = expand.substr(i, end - i);
    i = end + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    Tree* node = &tree;
    size_t j = 0;
    int depth = 0;
    // An empty segment stops the path, so "a..b" adds only a. At most kMaxExpandDepth+1 segments
    // are stored; the last one reaches expandLevel at depth 6 and is logged as too deeply nested.
    while (j <= item.size() && depth <= kMaxExpandDepth) {
      size_t dot = item.find('.', j);
      if (dot == std::string_view::npos) dot = item.size();
      std::string seg(item.substr(j, dot - j));
      j = dot + 1;
      if (seg.empty()) break;
      node = &node->children[seg];
      depth++;
    }
  }
  // Every record is expanded against the first record's collection.
  if (recs.empty() || tree.children.empty()) return std::vector<ExpandMap>(recs.size());
  return expandLevel(app, recs.front().collectionPtr(), recs, tree, info, 0, "");
}

}  // namespace ormund::apis::detail

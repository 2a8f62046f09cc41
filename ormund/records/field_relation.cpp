/*
 * Holds a relation field's value as record ids through the shared list helpers and on save checks
 * the count against minSelect and maxSelect, then looks up the target collection and its records
 * through the save's connection. Failures of those lookups go to NoteLookupFailure before the
 * field's own error is returned.
 */
#include <nlohmann/json.hpp>

#include "ormund/db/database.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"

namespace ormund::records {

using detail::Json;

std::string RelationField::ColumnType(const query::Dialect& d) const {
  return detail::listColumnType(d, IsMultiple());
}
FieldValue RelationField::EmptyValue() const { return detail::fromList({}, IsMultiple()); }
FieldValue RelationField::Prepare(const Json& v) const {
  return detail::fromList(ValueAsList(v), IsMultiple());
}
FieldValue RelationField::PrepareText(std::string_view text) const {
  return detail::fromList(TextAsList(text), IsMultiple());
}
FieldValue RelationField::FromColumn(const db::Stmt& st, int col) const {
  return detail::listFromColumn(st, col, IsMultiple());
}
db::Value RelationField::ToColumn(const FieldValue& v) const {
  return detail::listToColumn(v, IsMultiple());
}
void RelationField::WriteJSON(json::Writer& w, const FieldValue& v) const {
  detail::writeListJSON(w, v, IsMultiple());
}

std::optional<FieldError> RelationField::Validate(const ValidationContext& ctx,
                                                  const FieldValue& v) const {
  std::vector<std::string> ids = detail::toList(v);
  if (ids.empty()) {
    if (required) return MakeFieldError("validation_required", "cannot be blank");
    return std::nullopt;
  }
  // minSelect applies only to a non-empty value; an empty one passes unless required.
  if (minSelect > 0 && static_cast<int64_t>(ids.size()) < minSelect) {
    return MakeFieldError("validation_not_enough_values", "Select at least {{.minSelect}}",
                          {{"minSelect", int64_t{minSelect}}});
  }
  // maxSelect of 0 or less allows one id; with maxSelect 2, three ids fail.
  int64_t maxN = maxSelect > 0 ? maxSelect : 1;
  if (static_cast<int64_t>(ids.size()) > maxN) {
    return MakeFieldError("validation_too_many_values", "Select no more than {{.maxSelect}}",
                          {{"maxSelect", maxN}});
  }
  auto missingCollection = [] {
    return MakeFieldError("validation_missing_rel_collection",
                          "Relation connection is missing or cannot be accessed");
  };
  // The target as the save's transaction sees it (it may have been made in the same one).
  std::string table;
  {
    // The target's table is the name stored for collectionId in _collections.
    auto st = ctx.conn.Prepare("SELECT name FROM _collections WHERE id = ? LIMIT 1");
    if (!st.ok()) {
      ctx.NoteLookupFailure(st.error());
      return missingCollection();
    }
    st->BindText(1, collectionId);
    auto row = st->Step();
    if (!row.ok()) ctx.NoteLookupFailure(row.error());
    if (!row.ok() || !*row) return missingCollection();
    // The name is copied out before the statement is released at the end of the block.
    table = std::string(st->ColumnText(0));
  }
  // A name IsSafeIdent rejects gives the missing-collection error and is never put into the query
  // text.
  if (!db::IsSafeIdent(table)) return missingCollection();
  std::string sql = "SELECT count(*) FROM " + db::QuoteIdent(table) + " WHERE \"id\" IN (";
  // One placeholder per id: three ids give IN (?,?,?).
  for (size_t i = 0; i < ids.size(); i++) sql += i ? ",?" : "?";
  sql += ")";
  auto missingRecords = [] {
    return MakeFieldError("validation_missing_rel_records",
                          "Failed to find all relation records with the provided ids");
  };
  auto st = ctx.conn.Prepare(sql);
  if (!st.ok()) {
    ctx.NoteLookupFailure(st.error());
    return missingRecords();
  }
  for (size_t i = 0; i < ids.size(); i++) st->BindText(static_cast<int>(i + 1), ids[i]);
  auto row = st->Step();
  if (!row.ok()) ctx.NoteLookupFailure(row.error());
  // IN counts each matching row once, so a list holding one id twice would come up short and fail;
  // lists prepared through ValueAsList hold no duplicates.
  if (!row.ok() || !*row || st->ColumnInt(0) != static_cast<int64_t>(ids.size())) {
    return missingRecords();
  }
  return std::nullopt;
}

Error RelationField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readString(def, "collectionId", collectionId)) return e;
  if (Error e = detail::readBool(def, "cascadeDelete", cascadeDelete)) return e;
  if (Error e = detail::readInt(def, "maxSelect", maxSelect)) return e;
  if (Error e = detail::readInt(def, "minSelect", minSelect)) return e;
  return Error();
}

void RelationField::WriteOptions(Json& def) const {
  def["collectionId"] = collectionId;
  def["cascadeDelete"] = cascadeDelete;
  def["maxSelect"] = maxSelect;
  def["minSelect"] = minSelect;
}

}  // namespace ormund::records

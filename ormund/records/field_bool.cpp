/*
 * Turns a written JSON value, a text or a stored column into a held bool, writes it back as the
 * integer 1 or 0 and as a JSON boolean, and checks required on save. JSON strings and text columns
 * both go through PrepareText, so they read alike.
 */
#include <nlohmann/json.hpp>

#include "ormund/db/database.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/json.h"

namespace ormund::records {

using detail::Json;

FieldValue BoolField::Prepare(const Json& v) const {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return PrepareText(v.get_ref<const std::string&>());
  return false;
}

// Only these six spellings count as true; anything else, such as "yes", "0" or "", gives false.
FieldValue BoolField::PrepareText(std::string_view text) const {
  return text == "true" || text == "1" || text == "TRUE" || text == "True" || text == "t" ||
         text == "T";
}

FieldValue BoolField::FromColumn(const db::Stmt& st, int col) const {
  if (st.ColumnType(col) == db::Value::Type::Text) return PrepareText(st.ColumnText(col));
  return st.ColumnInt(col) != 0;
}

db::Value BoolField::ToColumn(const FieldValue& v) const {
  const bool* b = std::get_if<bool>(&v);
  return db::Value(int64_t{b && *b ? 1 : 0});
}

void BoolField::WriteJSON(json::Writer& w, const FieldValue& v) const {
  const bool* b = std::get_if<bool>(&v);
  w.Bool(b && *b);
}

std::optional<FieldError> BoolField::Validate(const ValidationContext&, const FieldValue& v) const {
  const bool* b = std::get_if<bool>(&v);
  // A required bool must be true, so a held false fails as blank.
  if (required && !(b && *b)) return MakeFieldError("validation_required", "cannot be blank");
  return std::nullopt;
}

Error BoolField::ReadOptions(const Json& def) { return readCommon(def); }
void BoolField::WriteOptions(Json&) const {}

}  // namespace ormund::records

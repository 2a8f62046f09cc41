/*
 * Holds a number field's value as a finite double, turning booleans into 1 or 0 and parsing text,
 * with unreadable or non-finite input becoming 0, and on save checks required, onlyInt, min and
 * max in that order.
 */
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "ormund/db/database.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/json.h"

namespace ormund::records {

using detail::Json;

namespace {
// NaN and the infinities become 0, so no prepared value is non-finite.
double finiteOrZero(double d) { return std::isfinite(d) ? d : 0; }
}  // namespace

FieldValue NumberField::Prepare(const Json& v) const {
  if (v.is_number()) return finiteOrZero(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return PrepareText(v.get_ref<const std::string&>());
  return 0.0;
}

FieldValue NumberField::PrepareText(std::string_view text) const {
  std::string s(text);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must parse: "12abc", "" and " " give 0, while "1e3" gives 1000.
  if (s.empty() || end != s.c_str() + s.size()) return 0.0;
  return finiteOrZero(d);
}

FieldValue NumberField::FromColumn(const db::Stmt& st, int col) const {
  if (st.ColumnType(col) == db::Value::Type::Text) return PrepareText(st.ColumnText(col));
  // A text column is parsed like written text; any other column type is read as a real.
  return st.ColumnReal(col);
}

db::Value NumberField::ToColumn(const FieldValue& v) const {
  const double* d = std::get_if<double>(&v);
  return db::Value(d ? *d : 0.0);
}

void NumberField::WriteJSON(json::Writer& w, const FieldValue& v) const {
  const double* d = std::get_if<double>(&v);
  w.Number(d ? *d : 0.0);
}

std::optional<FieldError> NumberField::Validate(const ValidationContext&,
                                                const FieldValue& v) const {
  const double* p = std::get_if<double>(&v);
  double d = p ? *p : 0;
  // 0 counts as blank, so a required field refuses it; an unrequired 0 still goes on to the range
  // checks, so min 1 rejects it.
  if (d == 0) {
    if (required) return MakeFieldError("validation_required", "cannot be blank");
  }
  // trunc leaves only whole numbers unchanged: 2.5 fails, -3 passes.
  if (onlyInt && d != std::trunc(d)) {
    return MakeFieldError("validation_only_int_constraint", "Decimal numbers are not allowed");
  }
  if (min && d < *min) {
    return MakeFieldError("validation_min_number_constraint", "Must be larger than {{.min}}",
                          {{"min", detail::numberText(*min)}});
  }
  if (max && d > *max) {
    return MakeFieldError("validation_max_number_constraint", "Must be less than {{.max}}",
                          {{"max", detail::numberText(*max)}});
  }
  return std::nullopt;
}

Error NumberField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readOptDouble(def, "min", min)) return e;
  if (Error e = detail::readOptDouble(def, "max", max)) return e;
  if (Error e = detail::readBool(def, "onlyInt", onlyInt)) return e;
  return Error();
}

void NumberField::WriteOptions(Json& def) const {
  def["min"] = min ? Json(*min) : Json(nullptr);
  def["max"] = max ? Json(*max) : Json(nullptr);
  def["onlyInt"] = onlyInt;
}

}  // namespace ormund::records

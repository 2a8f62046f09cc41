/*
 * Holds a password field's value as the hash of the written text, always writes an empty string
 * into record JSON, and on save checks the plain text the record kept for this field. When the
 * record holds no plain text for the field, the held hash passes as long as it is not blank.
 */
#include <nlohmann/json.hpp>

#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/records/password.h"
#include "ormund/records/record.h"
#include "ormund/util/json.h"

namespace ormund::records {

using detail::Json;

FieldValue PasswordField::Prepare(const Json& v) const {
  if (v.is_string()) return PrepareText(v.get_ref<const std::string&>());
  return std::string();
}

FieldValue PasswordField::PrepareText(std::string_view text) const {
  if (text.empty()) return std::string();
  auto h = HashPassword(text, cost);
  // A text that cannot be hashed (too long) leaves no hash; the length check reports it.
  return h.ok() ? *h : std::string();
}

void PasswordField::WriteJSON(json::Writer& w, const FieldValue&) const { w.String(""); }

std::optional<FieldError> PasswordField::Validate(const ValidationContext& ctx,
                                                  const FieldValue& v) const {
  const std::string* plain = ctx.record.PlainPassword(name);
  // Blank means neither a held hash nor a non-empty plain text.
  if (ValueText(v).empty() && !(plain && !plain->empty())) {
    if (required) return MakeFieldError("validation_required", "cannot be blank");
    return std::nullopt;
  }
  if (!plain) return std::nullopt;  // the stored hash, unchanged
  size_t len = detail::codePoints(*plain);
  if (min > 0 && len < static_cast<size_t>(min)) {
    return MakeFieldError("validation_min_text_constraint", "Must be at least {{.min}} character(s)",
                          {{"min", int64_t{min}}});
  }
  // Without max, the limit is 71 code points, and the byte length may never pass 72; 30 three-byte
  // characters (90 bytes) fail even with max 100.
  int64_t limit = max > 0 ? max : 71;
  if (len > static_cast<size_t>(limit) || plain->size() > 72) {
    return MakeFieldError("validation_max_text_constraint", "Must be less than {{.max}} character(s)",
                          {{"max", limit}});
  }
  if (!pattern.empty() && !detail::matches(pattern, *plain)) {
    return MakeFieldError("validation_invalid_format", "Invalid value format");
  }
  // A plain text that passed every check above but left no hash ends here as an invalid format.
  if (ValueText(v).empty()) return MakeFieldError("validation_invalid_format", "Invalid value format");
  return std::nullopt;
}

Error PasswordField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readInt(def, "min", min)) return e;
  if (Error e = detail::readInt(def, "max", max)) return e;
  if (Error e = detail::readInt(def, "cost", cost)) return e;
  if (Error e = detail::readString(def, "pattern", pattern)) return e;
  // hidden is forced on after readCommon, so a definition with hidden false still loads as hidden.
  hidden = true;
  return Error();
}

void PasswordField::WriteOptions(Json& def) const {
  def["min"] = min;
  def["max"] = max;
  def["cost"] = cost;
  def["pattern"] = pattern;
}

}  // namespace ormund::records

/*
 * Keeps an email field's value as text and checks on save that it is an address of at most 254
 * bytes matching the pattern, whose domain passes the field's exceptDomains and onlyDomains lists.
 * A JSON value that is neither a string nor null is held as its dumped JSON text, so it fails the
 * address check rather than vanishing.
 */
#include <nlohmann/json.hpp>

#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"

namespace ormund::records {

using detail::Json;

bool IsEmail(std::string_view text) {
  static const std::string kEmail =
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)";
  return text.size() <= 254 && detail::matches(kEmail, text);
}

FieldValue EmailField::Prepare(const Json& v) const {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

std::optional<FieldError> EmailField::Validate(const ValidationContext&,
                                               const FieldValue& v) const {
  const std::string value = ValueText(v);
  if (value.empty()) {
    if (required) return MakeFieldError("validation_required", "cannot be blank");
    return std::nullopt;
  }
  if (!IsEmail(value)) return MakeFieldError("validation_is_email", "Must be a valid email address");
  std::string domain = value.substr(value.rfind('@') + 1);
  return detail::checkDomains(exceptDomains, onlyDomains, domain, "validation_email_domain_not_allowed",
                      "Email domain is not allowed");
}

Error EmailField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readOptStrings(def, "exceptDomains", exceptDomains)) return e;
  if (Error e = detail::readOptStrings(def, "onlyDomains", onlyDomains)) return e;
  return Error();
}

void EmailField::WriteOptions(Json& def) const {
  def["exceptDomains"] = detail::optStringsJson(exceptDomains);
  def["onlyDomains"] = detail::optStringsJson(onlyDomains);
}

}  // namespace ormund::records

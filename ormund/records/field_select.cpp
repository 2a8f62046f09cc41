/*
 * Turns written values into lists of distinct, non-empty texts for select, relation and file
 * fields, and holds a select field's value through the list helpers. On save it checks the count
 * against maxSelect and that each item is one of the field's values.
 */
#include <nlohmann/json.hpp>

#include <algorithm>

#include "ormund/db/database.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/json.h"

namespace ormund::records {

using detail::Json;

namespace {

// Keeps first occurrences in order and drops empty texts: ["a","","b","a"] gives ["a","b"].
std::vector<std::string> cleaned(std::vector<std::string> items) {
  std::vector<std::string> out;
  for (auto& s : items) {
    if (s.empty()) continue;
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Numbers go through numberText and other non-strings through json::Write; null gives "", which
// cleaning then drops.
std::string itemText(const Json& x) {
  if (x.is_string()) return x.get<std::string>();
  if (x.is_null()) return "";
  if (x.is_boolean()) return x.get<bool>() ? "true" : "false";
  if (x.is_number()) return detail::numberText(x.get<double>());
  return json::Write(x);
}

}  // namespace

std::vector<std::string> TextAsList(std::string_view text) {
  // Only text holding '[' is tried as JSON, and it becomes a list only when it parses to an array
  // of strings: ["a","b"] gives a and b, while [1,2] or [oops stays one item.
  if (text.find('[') != std::string_view::npos) {
    // With exceptions off, bad input parses to a discarded value, which is not an array.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_array() &&
        std::all_of(parsed.begin(), parsed.end(), [](const Json& x) { return x.is_string(); })) {
      std::vector<std::string> items;
      for (const auto& x : parsed) items.push_back(x.get<std::string>());
      return cleaned(std::move(items));
    }
  }
  return cleaned({std::string(text)});
}

std::vector<std::string> ValueAsList(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return TextAsList(v.get_ref<const std::string&>());
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& x : v) items.push_back(itemText(x));
    return cleaned(std::move(items));
  }
  // Any other single value, such as a number, boolean or object, becomes a one-item list.
  return cleaned({itemText(v)});
}

std::string SelectField::ColumnType(const query::Dialect& d) const {
  return detail::listColumnType(d, IsMultiple());
}

FieldValue SelectField::EmptyValue() const {
  return detail::fromList({}, IsMultiple());
}

FieldValue SelectField::Prepare(const Json& v) const {
  return detail::fromList(ValueAsList(v), IsMultiple());
}

FieldValue SelectField::PrepareText(std::string_view text) const {
  return detail::fromList(TextAsList(text), IsMultiple());
}

FieldValue SelectField::FromColumn(const db::Stmt& st, int col) const {
  return detail::listFromColumn(st, col, IsMultiple());
}

db::Value SelectField::ToColumn(const FieldValue& v) const {
  return detail::listToColumn(v, IsMultiple());
}

void SelectField::WriteJSON(json::Writer& w, const FieldValue& v) const {
  detail::writeListJSON(w, v, IsMultiple());
}

std::optional<FieldError> SelectField::Validate(const ValidationContext&,
                                                const FieldValue& v) const {
  std::vector<std::string> list = detail::toList(v);
  if (list.empty()) {
    if (required) return MakeFieldError("validation_required", "cannot be blank");
    return std::nullopt;
  }
  // maxSelect of 0 or less allows one item.
  int64_t maxN = maxSelect > 0 ? maxSelect : 1;
  if (static_cast<int64_t>(list.size()) > maxN) {
    return MakeFieldError("validation_too_many_values", "Select no more than {{.maxSelect}}",
                          {{"maxSelect", maxN}});
  }
  // Items are checked in list order and the first one not in values is named in the error.
  for (const auto& item : list) {
    if (std::find(values.begin(), values.end(), item) == values.end()) {
      return MakeFieldError("validation_invalid_value", "Invalid value {{.value}}",
                            {{"value", item}});
    }
  }
  return std::nullopt;
}

Error SelectField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readInt(def, "maxSelect", maxSelect)) return e;
  if (Error e = detail::readStrings(def, "values", values)) return e;
  return Error();
}

void SelectField::WriteOptions(Json& def) const {
  def["maxSelect"] = maxSelect;
  def["values"] = detail::stringsJson(values);
}

}  // namespace ormund::records

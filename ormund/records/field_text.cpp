/*
 * Implements the text field type: its column declaration, the conversion of written JSON values to
 * text, validation against the field's options, and reading and writing those options in a
 * definition. ReadOptions fills min, max, pattern, autogeneratePattern and primaryKey, and
 * Validate checks them in a fixed order: primary-key rules first, then blank, then length in code
 * points, then pattern. For a new record's primary key, Validate runs an existence lookup through
 * the validation context's connection and reports any prepare or step failure to the context
 * before refusing the value.
 */
#include <nlohmann/json.hpp>

#include "ormund/db/database.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/records/record.h"
#include "ormund/util/json.h"

namespace ormund::records {

using detail::Json;

std::string TextField::ColumnType(const query::Dialect& d) const {
  const std::string text(d.Type(query::ColumnType::Text));
  // The primary key column takes its default from the dialect's random-id expression, so a row
  // inserted without an id still gets one; other text columns default to the empty text.
  if (primaryKey) return text + " PRIMARY KEY DEFAULT " + std::string(d.RandomIdDefault()) + " NOT NULL";
  return text + " DEFAULT '' NOT NULL";
}

FieldValue TextField::Prepare(const Json& v) const {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  // Booleans become "true" or "false", and numbers become the text numberText gives.
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) return detail::numberText(v.get<double>());
  // Arrays and objects are kept as their JSON text.
  return json::Write(v);
}

std::optional<FieldError> TextField::Validate(const ValidationContext& ctx,
                                              const FieldValue& v) const {
  const std::string value = ValueText(v);
  if (primaryKey) {
    const Record& r = ctx.record;
    // A saved record may keep its id but not change it, and it skips the character and existence
    // checks because its own id is already in the table.
    if (!r.IsNew()) {
      if (value != r.OriginalId()) {
        return MakeFieldError("validation_pk_change", "The record primary key cannot be changed.");
      }
      return std::nullopt;
    }
    if (value.find_first_of("/\\") != std::string::npos) {
      return MakeFieldError("validation_pk_forbidden",
                            "The record primary key contains forbidden characters.",
                            {{"forbidden", std::string("/\\")}});
    }
    // Stored ids are lower case (the id pattern), so an id equal to value ignoring case is either
    // value itself or its lower-case form; both lookups use the primary key index. (Two EXISTS
    // rather than IN or OR: those build a temporary table for the two values on every insert.)
    const std::string& table = r.collection().name;
    // The lookup is skipped for an empty value, which is refused below as blank, and for an id
    // generated by the store. It is also skipped for a table name that IsSafeIdent refuses,
    // because the name is spliced into the SQL text.
    if (!value.empty() && !ctx.generatedId && db::IsSafeIdent(table)) {
      const std::string lookup = "EXISTS (SELECT 1 FROM " + db::QuoteIdent(table) + " WHERE " +
                                 db::QuoteIdent(name) + " = ";
      // ?1 is bound once and used twice, so "Abc" is looked up both as "Abc" and as "abc".
      auto st = ctx.conn.Prepare("SELECT " + lookup + "?1) OR " + lookup + "lower(?1))");
      if (!st.ok()) ctx.NoteLookupFailure(st.error());
      if (st.ok()) {
        st->BindText(1, value);
        auto row = st->Step();
        if (!row.ok()) ctx.NoteLookupFailure(row.error());
        // A failed step or a missing row is refused like a duplicate; the id passes only when the
        // query ran and returned 0.
        if (!row.ok() || !*row || st->ColumnInt(0) != 0) {
          return MakeFieldError("validation_pk_invalid",
                                "The record primary key is invalid or already exists.");
        }
      }
    }
  }
  if (value.empty()) {
    // A new record's primary key is always required; a saved record's key has already returned
    // above.
    if (required || primaryKey) return MakeFieldError("validation_required", "cannot be blank");
    return std::nullopt;
  }
  size_t len = detail::codePoints(value);
  if (min > 0 && len < static_cast<size_t>(min)) {
    return MakeFieldError("validation_min_text_constraint", "Must be at least {{.min}} character(s)",
                          {{"min", int64_t{min}}});
  }
  // A max of 0 or less falls back to kDefaultMax. For example, with max 0 a 5001-code-point value
  // fails, and the error reports max 5000.
  int64_t limit = max > 0 ? max : kDefaultMax;
  if (len > static_cast<size_t>(limit)) {
    return MakeFieldError("validation_max_text_constraint", "Must be less than {{.max}} character(s)",
                          {{"max", limit}});
  }
  if (!pattern.empty() && !detail::matches(pattern, value)) {
    return MakeFieldError("validation_invalid_format", "Invalid value format");
  }
  return std::nullopt;
}

Error TextField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readInt(def, "min", min)) return e;
  if (Error e = detail::readInt(def, "max", max)) return e;
  if (Error e = detail::readString(def, "pattern", pattern)) return e;
  if (Error e = detail::readString(def, "autogeneratePattern", autogeneratePattern)) return e;
  if (Error e = detail::readBool(def, "primaryKey", primaryKey)) return e;
  // A pattern that does not compile is refused when the options are read, not at each validation.
  if (!pattern.empty() && !detail::compiledPattern(pattern)) {
    return Errorf("invalid pattern %q", pattern);
  }
  return Error();
}

void TextField::WriteOptions(Json& def) const {
  def["min"] = min;
  def["max"] = max;
  def["pattern"] = pattern;
  def["autogeneratePattern"] = autogeneratePattern;
  def["primaryKey"] = primaryKey;
}

}  // namespace ormund::records

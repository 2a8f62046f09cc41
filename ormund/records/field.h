// Field: one field of a collection, and the rules of its type for a value: preparation of a
// written value, the column declaration, the read of a column, the record JSON form, and the
// checks on save with their codes and messages. The concrete types are in field_types.h; a field
// is made from its JSON definition by NewFieldFromJSON (member "type" picks the type).
// Threads: a Field is immutable once its collection is shared (cached collections are const);
// every method is const and reentrant.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::json {
using Value = nlohmann::json;
class Writer;
}  // namespace ormund::json

namespace ormund::db {
class Conn;
class Stmt;
class Value;
}  // namespace ormund::db

namespace ormund::query {
class Dialect;
}  // namespace ormund::query

namespace ormund::records {

class Record;
class Store;

// What a record holds for one field, after its type's preparation:
//   Text:   text, url, email, select/relation/file with one value, autodate (stored date-time
//           text, "" when unset), password (the hash), json (the JSON bytes exactly as held)
//   Null:   json held as nothing (SQL NULL; reads as empty bytes)
//   List:   select/relation/file with maxSelect above 1
//   Number: number;  Bool: bool
using FieldValue = std::variant<std::monostate, std::string, double, bool, std::vector<std::string>>;

// A parameter of a check's message: {{.max}} and friends.
using ParamValue = std::variant<std::string, int64_t>;

// One failed check of one field.
struct FieldError {
  std::string code;     // "validation_max_text_constraint"
  std::string message;  // the message with its placeholders filled: "Must be less than 5000 character(s)"
  std::map<std::string, ParamValue> params;  // {"max": 5000}
};

// The payload of a failed save's validation error (As<ValidationErrors>(err)). Field names sort
// in byte order; the error's text is "field: message; field: message." (a full stop appended).
struct ValidationErrors {
  std::map<std::string, FieldError> fields;
};
// Wrapped by every validation error, so Is(err, ErrValidation) tells one apart.
inline const Error ErrValidation = Error::New("validation failed");
Error NewValidationError(ValidationErrors errs);

// What a check may look at besides the value: the record being saved and a connection that sees
// the save's transaction (for existence checks).
struct ValidationContext {
  Store& store;
  db::Conn& conn;
  const Record& record;
  // The save made the id itself (random, lower case): no stored record can share it, and the
  // primary key constraint would refuse one that did, so it is not looked up.
  bool generatedId = false;
  // A check that looks something up and finds the database itself unreachable records that here
  // (NoteLookupFailure), so that the save fails with it, as unavailable, rather than with the
  // check's own "not found" error.
  mutable Error lookupErr;
  // Whether err (from a lookup) is the database's own failure; if so it is kept in lookupErr.
  bool NoteLookupFailure(const Error& err) const;
};

class Field {
 public:
  virtual ~Field() = default;

  std::string id;
  std::string name;
  bool system = false;
  bool hidden = false;
  bool presentable = false;
  bool required = false;

  virtual std::string_view Type() const = 0;
  virtual std::unique_ptr<Field> Clone() const = 0;

  // The column declaration in dialect d, e.g. "TEXT DEFAULT '' NOT NULL".
  virtual std::string ColumnType(const query::Dialect& d) const = 0;
  // True for select/relation/file fields that hold more than one value.
  virtual bool IsMultiple() const { return false; }
  // The value of a record that never had one written.
  virtual FieldValue EmptyValue() const { return std::string(); }

  // Prepares a written value (text, number, boolean, list, map or null as JSON gives them).
  virtual FieldValue Prepare(const json::Value& v) const = 0;
  // Prepares a written text (the common case; same result as Prepare of a JSON string).
  virtual FieldValue PrepareText(std::string_view text) const;

  // Reads a column of a loaded row.
  virtual FieldValue FromColumn(const db::Stmt& st, int col) const;
  // The value to bind when writing the row.
  virtual db::Value ToColumn(const FieldValue& v) const;
  // Writes the value as a member value of record JSON.
  virtual void WriteJSON(json::Writer& w, const FieldValue& v) const;

  // The checks on save; nullopt when the value passes.
  virtual std::optional<FieldError> Validate(const ValidationContext& ctx,
                                             const FieldValue& v) const = 0;

  // Definition: the type's option members. Read errors name the member that was wrong.
  virtual Error ReadOptions(const json::Value& def) = 0;
  virtual void WriteOptions(json::Value& def) const = 0;

  // The whole definition object: id, name, type, hidden, presentable, system, required (all but
  // autodate) and the options.
  json::Value ToJSON() const;

 protected:
  Field() = default;
  Field(const Field&) = default;
  Error readCommon(const json::Value& def);
};

// A field from its JSON definition: "failed to unmarshal field type: %w" when "type" is not a text,
// "missing or unknown field type in %s" when it names no type, "failed to unmarshal field: %w"
// when an option has the wrong form.
Result<std::unique_ptr<Field>> NewFieldFromJSON(const json::Value& def);
// A field of the named type with default options, or nullptr.
std::unique_ptr<Field> NewField(std::string_view type);

// "{{.max}}"-style placeholders of tmpl filled from params.
std::string FillMessage(std::string_view tmpl, const std::map<std::string, ParamValue>& params);
FieldError MakeFieldError(std::string code, std::string_view tmpl,
                          std::map<std::string, ParamValue> params = {});

// Text of any held value (a list gives its last item, a number its decimal form).
std::string ValueText(const FieldValue& v);

}  // namespace ormund::records

// The field types: text, url, select, json, relation, file, autodate, and the host's own email,
// password, bool and number. Each class holds its type's options (the definition members of the
// same names) and implements the value rules of Field. Implementations: field_<type>.cpp.
// Threads: as Field.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ormund/query/dialect/dialect.h"
#include "ormund/records/field.h"

namespace ormund::records {

// Text. max 0 means 5000 characters; lengths count code points. The primary key ("id") has the
// extra checks of a record id (forbidden characters, uniqueness ignoring case, no change).
class TextField : public Field {
 public:
  static constexpr int kDefaultMax = 5000;
  int min = 0;
  int max = 0;
  std::string pattern;
  std::string autogeneratePattern;
  bool primaryKey = false;

  std::string_view Type() const override { return "text"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<TextField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override;
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override { return std::string(text); }
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// A URL (see IsURL). Host lists: null (absent) or a list of host names.
class UrlField : public Field {
 public:
  std::optional<std::vector<std::string>> exceptDomains;
  std::optional<std::vector<std::string>> onlyDomains;

  std::string_view Type() const override { return "url"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<UrlField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override {
    return std::string(d.Type(query::ColumnType::Text)) + " DEFAULT '' NOT NULL";
  }
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override { return std::string(text); }
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// One or more of a fixed list of values. maxSelect 0 or 1: one value.
class SelectField : public Field {
 public:
  int maxSelect = 0;
  std::vector<std::string> values;

  std::string_view Type() const override { return "select"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<SelectField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override;
  bool IsMultiple() const override { return maxSelect > 1; }
  FieldValue EmptyValue() const override;
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override;
  FieldValue FromColumn(const db::Stmt& st, int col) const override;
  db::Value ToColumn(const FieldValue& v) const override;
  void WriteJSON(json::Writer& w, const FieldValue& v) const override;
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// JSON text, kept byte for byte as normalised (NormalizeJSONText). maxSize 0 means 5242880.
class JsonField : public Field {
 public:
  static constexpr int64_t kDefaultMaxSize = 5242880;
  int64_t maxSize = 0;

  std::string_view Type() const override { return "json"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<JsonField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override {
    return std::string(d.Type(query::ColumnType::Json)) + " DEFAULT NULL";
  }
  FieldValue EmptyValue() const override { return std::monostate(); }
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override;
  FieldValue FromColumn(const db::Stmt& st, int col) const override;
  db::Value ToColumn(const FieldValue& v) const override;
  void WriteJSON(json::Writer& w, const FieldValue& v) const override;
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// Ids of records of another collection. maxSelect 0 or 1: one id.
class RelationField : public Field {
 public:
  std::string collectionId;
  bool cascadeDelete = false;
  int maxSelect = 0;
  int minSelect = 0;

  std::string_view Type() const override { return "relation"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<RelationField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override;
  bool IsMultiple() const override { return maxSelect > 1; }
  FieldValue EmptyValue() const override;
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override;
  FieldValue FromColumn(const db::Stmt& st, int col) const override;
  db::Value ToColumn(const FieldValue& v) const override;
  void WriteJSON(json::Writer& w, const FieldValue& v) const override;
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// Stored file names of attached files. New files are attached with Record::SetFile; a written
// text names files already attached. maxSize 0 means 5242880 bytes per file.
class FileField : public Field {
 public:
  static constexpr int64_t kDefaultMaxSize = 5242880;
  int maxSelect = 0;
  int64_t maxSize = 0;
  std::vector<std::string> mimeTypes;
  bool isProtected = false;  // member "protected"
  std::vector<std::string> thumbs;

  std::string_view Type() const override { return "file"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<FileField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override;
  bool IsMultiple() const override { return maxSelect > 1; }
  FieldValue EmptyValue() const override;
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override;
  FieldValue FromColumn(const db::Stmt& st, int col) const override;
  db::Value ToColumn(const FieldValue& v) const override;
  void WriteJSON(json::Writer& w, const FieldValue& v) const override;
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// A date-time stamped by the store on create and/or update; written values are ignored.
class AutodateField : public Field {
 public:
  bool onCreate = true;
  bool onUpdate = false;

  std::string_view Type() const override { return "autodate"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<AutodateField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override {
    return std::string(d.Type(query::ColumnType::Text)) + " DEFAULT '' NOT NULL";
  }
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view) const override { return std::string(); }
  std::optional<FieldError> Validate(const ValidationContext&, const FieldValue&) const override {
    return std::nullopt;
  }
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// An e-mail address.
class EmailField : public Field {
 public:
  std::optional<std::vector<std::string>> exceptDomains;
  std::optional<std::vector<std::string>> onlyDomains;

  std::string_view Type() const override { return "email"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<EmailField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override {
    return std::string(d.Type(query::ColumnType::Text)) + " DEFAULT '' NOT NULL";
  }
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override { return std::string(text); }
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// A password: the record holds only its bcrypt hash; a written plain text is hashed at once and
// kept in memory (never stored) until the next save checks its length. Always hidden.
class PasswordField : public Field {
 public:
  int min = 8;
  int max = 71;   // bcrypt reads at most 72 bytes
  int cost = 10;  // bcrypt cost
  std::string pattern;

  PasswordField() { hidden = true; }
  std::string_view Type() const override { return "password"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<PasswordField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override {
    return std::string(d.Type(query::ColumnType::Text)) + " DEFAULT '' NOT NULL";
  }
  // Prepare gives the hash (or "" for an empty text); Record::Set keeps the plain text aside.
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override;
  void WriteJSON(json::Writer& w, const FieldValue& v) const override;
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

class BoolField : public Field {
 public:
  std::string_view Type() const override { return "bool"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<BoolField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override {
    return std::string(d.Type(query::ColumnType::Bool)) + " DEFAULT FALSE NOT NULL";
  }
  FieldValue EmptyValue() const override { return false; }
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override;
  FieldValue FromColumn(const db::Stmt& st, int col) const override;
  db::Value ToColumn(const FieldValue& v) const override;
  void WriteJSON(json::Writer& w, const FieldValue& v) const override;
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

class NumberField : public Field {
 public:
  std::optional<double> min;
  std::optional<double> max;
  bool onlyInt = false;

  std::string_view Type() const override { return "number"; }
  std::unique_ptr<Field> Clone() const override { return std::make_unique<NumberField>(*this); }
  std::string ColumnType(const query::Dialect& d) const override {
    return std::string(d.Type(query::ColumnType::Number)) + " DEFAULT 0 NOT NULL";
  }
  FieldValue EmptyValue() const override { return 0.0; }
  FieldValue Prepare(const json::Value& v) const override;
  FieldValue PrepareText(std::string_view text) const override;
  FieldValue FromColumn(const db::Stmt& st, int col) const override;
  db::Value ToColumn(const FieldValue& v) const override;
  void WriteJSON(json::Writer& w, const FieldValue& v) const override;
  std::optional<FieldError> Validate(const ValidationContext& ctx,
                                     const FieldValue& v) const override;
  Error ReadOptions(const json::Value& def) override;
  void WriteOptions(json::Value& def) const override;
};

// ---- value rules shared by the types ----

// The JSON text normalisation of a written text (json fields).
std::string NormalizeJSONText(std::string_view text);
// A value taken as a list of texts (select, relation and file fields).
std::vector<std::string> ValueAsList(const json::Value& v);
std::vector<std::string> TextAsList(std::string_view text);
// The URL rule of url fields.
bool IsURL(std::string_view text);
// A plausible e-mail address.
bool IsEmail(std::string_view text);

}  // namespace ormund::records

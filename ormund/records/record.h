// Record: one record of a collection, as values held per field after their type's preparation
// (field.h), plus the files newly attached and not yet saved. File: bytes with a given name and
// the stored name derived from it. Records are made by Store (find) or new with a collection; they
// are saved and deleted through Store.
// Threads: a Record is a plain value owned by one thread; it shares its (immutable) collection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/records/collection.h"
#include "ormund/records/field.h"
#include "ormund/util/result.h"
#include "ormund/util/time.h"

namespace ormund::records {

// A file to attach: its bytes, the name it was given and the stored name derived from it
// (filesystem::StoredFileName). Cheap to copy (the bytes are shared).
class File {
 public:
  // "cannot create an empty file" when bytes is empty.
  static Result<File> FromBytes(std::string bytes, std::string_view givenName);

  const std::string& Name() const { return name_; }              // the stored name
  const std::string& OriginalName() const { return original_; }  // the name given
  int64_t Size() const { return static_cast<int64_t>(bytes_->size()); }
  const std::string& Bytes() const { return *bytes_; }

 private:
  File() = default;
  std::string name_, original_;
  std::shared_ptr<const std::string> bytes_;
};

class Record {
 public:
  // A new record of the collection with every field at its empty value.
  explicit Record(std::shared_ptr<const Collection> collection);
  explicit Record(const Collection& collection)
      : Record(std::make_shared<const Collection>(collection)) {}
  // A stored record as read back: values are in field order, as FromColumn gives them.
  static Record Loaded(std::shared_ptr<const Collection> collection, std::vector<FieldValue> values);

  const Collection& collection() const { return *collection_; }
  const std::shared_ptr<const Collection>& collectionPtr() const { return collection_; }

  const std::string& Id() const;  // the "id" field's text
  bool IsNew() const { return isNew_; }
  // The id the record was last saved or loaded under ("" for a new record).
  const std::string& OriginalId() const { return originalId_; }

  // Sets a field through its type's preparation. Unknown names are ignored (false).
  bool Set(std::string_view field, const json::Value& v);
  bool SetText(std::string_view field, std::string_view text);
  // Attaches a new file to a file field: replaces the value of a single-file field, is appended
  // to a multiple one. The bytes are written to storage by the next save.
  bool SetFile(std::string_view field, File file);
  // Sets the held value as is, without preparation.
  bool SetRaw(std::string_view field, FieldValue v);

  // The held value, or nullptr for an unknown field.
  const FieldValue* Get(std::string_view field) const;
  // The value as text: "" when unset or unknown; a list gives its last item; a bool "true"/"false".
  std::string GetString(std::string_view field) const;
  // The stored form as text: for a json field its JSON bytes ("" when held as nothing).
  std::string GetRaw(std::string_view field) const { return GetString(field); }
  // An autodate (or any date-time text) field as a UTC time; unset or unreadable: the zero time.
  Time GetDateTime(std::string_view field) const;
  double GetFloat(std::string_view field) const;
  bool GetBool(std::string_view field) const;
  std::vector<std::string> GetStringList(std::string_view field) const;

  // Files attached since the last save, by field name.
  const std::map<std::string, std::vector<File>>& NewFiles() const { return newFiles_; }
  // The plain password written since the last save (checks only; never stored), or nullptr.
  const std::string* PlainPassword(std::string_view field) const;

  // Record JSON: one member per field (hidden fields only with includeHidden; password fields
  // never), plus "collectionId" and "collectionName", keys in ascending byte order.
  std::string ToJSON(bool includeHidden = false) const;
  void AppendJSON(std::string& out, bool includeHidden = false) const;

  const std::vector<FieldValue>& values() const { return values_; }  // in field order

 private:
  friend class Store;
  Record() = default;
  std::shared_ptr<const Collection> collection_;
  std::vector<FieldValue> values_;      // parallel to collection_->fields()
  // The file fields' values as last loaded or saved (what a save compares to find replaced
  // files); the other fields are left empty here, as nothing compares them.
  std::vector<FieldValue> original_;
  void rememberFiles();
  std::map<std::string, std::vector<File>> newFiles_;
  std::map<std::string, std::string> plainPasswords_;
  std::string originalId_;
  bool isNew_ = true;
};

}  // namespace ormund::records

// Collection: a collection's definition (id, name, type, fields in order, indexes, the five access
// rules, options) with the in-memory collection operations: new collection from a JSON definition,
// set properties, remove a field, add fields at a position. Only Store::SaveCollection and
// Store::DeleteCollection touch the data file.
// Threads: a Collection is a plain value; the store shares cached ones as shared_ptr<const
// Collection>, which any thread may read. Copies are deep (fields are cloned).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ormund/records/field.h"
#include "ormund/util/time.h"

namespace ormund::records {

class Collection {
 public:
  std::string id;
  std::string name;
  std::string type = "base";  // "base" or "auth"
  bool system = false;
  std::vector<std::string> indexes;  // "CREATE [UNIQUE] INDEX ..." statements
  // Access rules: nullopt (SQL NULL) lets only superusers act; "" lets everyone; other text is a
  // filter the records must match.
  std::optional<std::string> listRule, viewRule, createRule, updateRule, deleteRule;
  std::string options = "{}";  // JSON object of type-specific options, kept as text
  Time created, updated;

  Collection() = default;
  Collection(const Collection& o);
  Collection& operator=(const Collection& o);
  Collection(Collection&&) noexcept = default;
  Collection& operator=(Collection&&) noexcept = default;

  // New collection from definition: every member present is applied; "fields" replaces the whole
  // field list. A missing "id" is made by MakeCollectionId. Errors for malformed JSON or fields.
  static Result<Collection> FromJSON(std::string_view definition);
  static Result<Collection> FromJSONValue(const json::Value& definition);
  // The definition object with the members id, name, type, system, fields, indexes, the rules,
  // options, created, updated.
  json::Value ToJSON() const;
  std::string ToJSONText() const;

  // Only the members present in the object change.
  Error SetProperties(std::string_view jsonObject);
  Error SetPropertiesFrom(const json::Value& object);

  // Takes the first field with this id out of the list; nothing when there is none.
  void RemoveField(std::string_view fieldId);
  // One field object or an array of them, placed as the add-fields-at-position rules say; a
  // negative position adds without a position (replace in place or append).
  Error AddFieldsAt(int position, std::string_view json);
  // Adds or replaces (same id) one field without a position.
  void AddField(std::unique_ptr<Field> f);

  const std::vector<std::unique_ptr<Field>>& fields() const { return fields_; }
  const Field* FieldByName(std::string_view name) const;
  const Field* FieldById(std::string_view fieldId) const;
  int FieldIndex(std::string_view name) const;  // -1 when there is none
  // The text field that is the primary key (named "id"), or nullptr.
  const Field* PrimaryKey() const;

  bool IsAuth() const { return type == "auth"; }
  // True until the definition was saved or when it was made from JSON; a new collection whose id
  // or name is already stored fails the save's checks.
  bool IsNew() const { return isNew_; }
  void MarkSaved() { isNew_ = false; }

 private:
  Error addAt(int position, std::unique_ptr<Field> f, int n, int k);
  void reindex();
  std::vector<std::unique_ptr<Field>> fields_;
  std::unordered_map<std::string, int> byName_;
  bool isNew_ = true;
};

// "hxc_" + decimal CRC-32 of type followed by name: MakeCollectionId("base", "links") ==
// "hxc_449060851".
std::string MakeCollectionId(std::string_view type, std::string_view name);
// type + decimal CRC-32 of name: MakeFieldId("url", "initial_ulr") == "url1622756214".
std::string MakeFieldId(std::string_view type, std::string_view name);

// The standard fields of a new base collection: id (text primary key, 15 [a-z0-9]), and the
// autodates created and updated; used when a definition gives no fields.
std::vector<std::unique_ptr<Field>> DefaultBaseFields();

}  // namespace ormund::records

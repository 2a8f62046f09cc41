/*
 * Implements Record, a row of field values indexed like its collection's fields, and File, an
 * attachment's bytes under a stored name. Set and SetText store values through the field's Prepare
 * or PrepareText. SetFile lists the file name and queues the File in newFiles_, while SetRaw
 * stores a value unprepared. Loaded builds a saved record from stored values and remembers its
 * file values and id for later checks. The getters convert values loosely, and AppendJSON writes
 * one JSON object with sorted keys.
 */
#include "ormund/records/record.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ormund/filesystem/file_name.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/json.h"

namespace ormund::records {

Result<File> File::FromBytes(std::string bytes, std::string_view givenName) {
  // Empty byte strings are refused; the bytes are held read-only behind a shared pointer, so
  // copies of a File share one buffer.
  if (bytes.empty()) return Error::New("cannot create an empty file");
  File f;
  f.name_ = filesystem::StoredFileName(givenName, bytes);
  f.original_ = std::string(givenName);
  f.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  return f;
}

Record::Record(std::shared_ptr<const Collection> collection) : collection_(std::move(collection)) {
  values_.reserve(collection_->fields().size());
  // Each field starts at its type's empty value, so values_ has one slot per field.
  for (const auto& f : collection_->fields()) values_.push_back(f->EmptyValue());
  rememberFiles();
}

void Record::rememberFiles() {
  const auto& fields = collection_->fields();
  original_.assign(values_.size(), FieldValue());
  for (size_t i = 0; i < fields.size() && i < values_.size(); i++) {
    // Only file-field slots are copied into original_; the other slots stay default-constructed.
    if (fields[i]->Type() == "file") original_[i] = values_[i];
  }
}

Record Record::Loaded(std::shared_ptr<const Collection> collection, std::vector<FieldValue> values) {
  Record r;
  r.collection_ = std::move(collection);
  r.values_ = std::move(values);
  // Stored values are padded or cut to the field count, so every field has a slot.
  r.values_.resize(r.collection_->fields().size());
  r.rememberFiles();
  r.isNew_ = false;
  // The loaded id is kept so that TextField::Validate can refuse a changed primary key.
  r.originalId_ = r.Id();
  return r;
}

const std::string& Record::Id() const {
  static const std::string kEmpty;
  int i = collection_->FieldIndex("id");
  // A collection without an "id" field, or an id that is not text, gives the shared empty text.
  if (i < 0) return kEmpty;
  const auto* s = std::get_if<std::string>(&values_[static_cast<size_t>(i)]);
  return s ? *s : kEmpty;
}

bool Record::Set(std::string_view field, const json::Value& v) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return false;
  const Field& f = *collection_->fields()[static_cast<size_t>(i)];
  // Autodate values are dropped, but the call still reports success because the field exists.
  if (f.Type() == "autodate") return true;  // stamped by the store only
  if (f.Type() == "password") {
    // The plain text is kept beside the hash that Prepare stores; a non-string value keeps an
    // empty plain text.
    plainPasswords_[f.name] = v.is_string() ? v.get<std::string>() : std::string();
  }
  values_[static_cast<size_t>(i)] = f.Prepare(v);
  return true;
}

bool Record::SetText(std::string_view field, std::string_view text) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return false;
  const Field& f = *collection_->fields()[static_cast<size_t>(i)];
  if (f.Type() == "autodate") return true;
  if (f.Type() == "password") plainPasswords_[f.name] = std::string(text);
  values_[static_cast<size_t>(i)] = f.PrepareText(text);
  return true;
}

bool Record::SetFile(std::string_view field, File file) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return false;
  const Field& f = *collection_->fields()[static_cast<size_t>(i)];
  if (f.Type() != "file") return false;
  FieldValue& v = values_[static_cast<size_t>(i)];
  // A multiple field appends the name to its current list, a single one replaces the value, and
  // the File is queued in either case.
  if (f.IsMultiple()) {
    auto list = detail::toList(v);
    list.push_back(file.Name());
    v = std::move(list);
  } else {
    v = file.Name();
  }
  newFiles_[f.name].push_back(std::move(file));
  return true;
}

bool Record::SetRaw(std::string_view field, FieldValue v) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return false;
  values_[static_cast<size_t>(i)] = std::move(v);
  return true;
}

const FieldValue* Record::Get(std::string_view field) const {
  int i = collection_->FieldIndex(field);
  return i < 0 ? nullptr : &values_[static_cast<size_t>(i)];
}

std::string Record::GetString(std::string_view field) const {
  const FieldValue* v = Get(field);
  return v ? ValueText(*v) : std::string();
}

Time Record::GetDateTime(std::string_view field) const {
  auto t = Time::ParseStored(GetString(field));
  return t.ok() ? *t : Time();
}

double Record::GetFloat(std::string_view field) const {
  const FieldValue* v = Get(field);
  if (!v) return 0;
  // Numbers pass through and booleans give 1 or 0. Text must parse as a whole, so "12" gives 12,
  // while "12a" or "" gives 0.
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  std::string s = ValueText(*v);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  return (s.empty() || end != s.c_str() + s.size()) ? 0 : d;
}

bool Record::GetBool(std::string_view field) const {
  const FieldValue* v = Get(field);
  if (!v) return false;
  if (auto* b = std::get_if<bool>(v)) return *b;
  if (auto* d = std::get_if<double>(v)) return *d != 0;
  std::string s = ValueText(*v);
  // Only the texts "true" and "1" count as true.
  return s == "true" || s == "1";
}

std::vector<std::string> Record::GetStringList(std::string_view field) const {
  const FieldValue* v = Get(field);
  return v ? detail::toList(*v) : std::vector<std::string>();
}

const std::string* Record::PlainPassword(std::string_view field) const {
  auto it = plainPasswords_.find(std::string(field));
  return it == plainPasswords_.end() ? nullptr : &it->second;
}

void Record::AppendJSON(std::string& out, bool includeHidden) const {
  const auto& fields = collection_->fields();
  // Members in ascending byte order of their keys.
  std::vector<std::pair<std::string_view, int>> keys;  // -1, -2: collectionId, collectionName
  keys.reserve(fields.size() + 2);
  keys.emplace_back("collectionId", -1);
  keys.emplace_back("collectionName", -2);
  for (size_t i = 0; i < fields.size(); i++) {
    const Field& f = *fields[i];
    // Password fields are never written, even when hidden fields are included.
    if (f.Type() == "password") continue;
    if (f.hidden && !includeHidden) continue;
    keys.emplace_back(f.name, static_cast<int>(i));
  }
  // Pairs sort by key first; the negative indices only mark the two collection members, which sort
  // among the field names.
  std::sort(keys.begin(), keys.end());
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [key, i] : keys) {
    w.Key(key);
    if (i == -1) {
      w.String(collection_->id);
    } else if (i == -2) {
      w.String(collection_->name);
    } else {
      fields[static_cast<size_t>(i)]->WriteJSON(w, values_[static_cast<size_t>(i)]);
    }
  }
  w.EndObject();
}

std::string Record::ToJSON(bool includeHidden) const {
  std::string out;
  AppendJSON(out, includeHidden);
  return out;
}

}  // namespace ormund::records

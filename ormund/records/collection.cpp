/*
 * Builds collection definitions from JSON, edits their field lists and writes them back out. A
 * Collection owns its fields through unique pointers, so a copy clones each field, and byName_
 * maps names to positions, which reindex must rebuild after every change to the list.
 * FromJSONValue and SetPropertiesFrom share applyDefinition, which reads only the members present;
 * SetPropertiesFrom applies it to a copy and assigns that back only on success. A field given
 * without an id takes the id of a field of the same name, or one derived from a checksum of its
 * name with a numeric suffix if needed.
 */
#include "ormund/records/collection.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/crc32.h"
#include "ormund/util/json.h"

namespace ormund::records {

using detail::Json;

// "hxc_" plus the CRC-32 of type followed by name, in decimal, so the same type and name always
// give the same id.
std::string MakeCollectionId(std::string_view type, std::string_view name) {
  std::string s(type);
  s += name;
  return "hxc_" + std::to_string(Crc32(s));
}

// Only the name is hashed; the type is a plain prefix.
std::string MakeFieldId(std::string_view type, std::string_view name) {
  return std::string(type) + std::to_string(Crc32(name));
}

// The fields of a collection defined without a "fields" member: a 15-character lower-case
// alphanumeric primary key, and two autodate fields, one set on create only, the other on create
// and update.
std::vector<std::unique_ptr<Field>> DefaultBaseFields() {
  std::vector<std::unique_ptr<Field>> out;
  auto id = std::make_unique<TextField>();
  id->id = "text3208210256";
  id->name = "id";
  id->system = true;
  id->required = true;
  id->primaryKey = true;
  id->min = 15;
  id->max = 15;
  id->pattern = "^[a-z0-9]+$";
  id->autogeneratePattern = "[a-z0-9]{15}";
  out.push_back(std::move(id));
  auto created = std::make_unique<AutodateField>();
  created->id = "autodate2990389176";
  created->name = "created";
  created->onCreate = true;
  created->onUpdate = false;
  out.push_back(std::move(created));
  auto updated = std::make_unique<AutodateField>();
  updated->id = "autodate3332085495";
  updated->name = "updated";
  updated->onCreate = true;
  updated->onUpdate = true;
  out.push_back(std::move(updated));
  return out;
}

Collection::Collection(const Collection& o)
    : id(o.id),
      name(o.name),
      type(o.type),
      system(o.system),
      indexes(o.indexes),
      listRule(o.listRule),
      viewRule(o.viewRule),
      createRule(o.createRule),
      updateRule(o.updateRule),
      deleteRule(o.deleteRule),
      options(o.options),
      created(o.created),
      updated(o.updated) {
  // Fields are cloned one by one; byName_ can be copied as is because it holds positions, not
  // pointers.
  isNew_ = o.isNew_;
  fields_.reserve(o.fields_.size());
  for (const auto& f : o.fields_) fields_.push_back(f->Clone());
  byName_ = o.byName_;
}

Collection& Collection::operator=(const Collection& o) {
  if (this != &o) {
    // Copy first, then move: if cloning a field throws, this collection is left as it was.
    Collection tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

void Collection::reindex() {
  byName_.clear();
  // emplace keeps the first position of a duplicated name, so FieldByName finds the earliest field
  // with that name.
  for (size_t i = 0; i < fields_.size(); i++) byName_.emplace(fields_[i]->name, static_cast<int>(i));
}

const Field* Collection::FieldByName(std::string_view n) const {
  int i = FieldIndex(n);
  return i < 0 ? nullptr : fields_[static_cast<size_t>(i)].get();
}

int Collection::FieldIndex(std::string_view n) const {
  auto it = byName_.find(std::string(n));
  return it == byName_.end() ? -1 : it->second;
}

const Field* Collection::FieldById(std::string_view fid) const {
  for (const auto& f : fields_) {
    if (f->id == fid) return f.get();
  }
  return nullptr;
}

// The first text field flagged primaryKey; fields of other types are never considered.
const Field* Collection::PrimaryKey() const {
  for (const auto& f : fields_) {
    auto* t = dynamic_cast<const TextField*>(f.get());
    if (t && t->primaryKey) return f.get();
  }
  return nullptr;
}

namespace {

// A missing member leaves the rule untouched, null clears it and a string sets it; any other value
// fails.
Error readRule(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error();
  if (it->is_null()) {
    out.reset();
  } else if (it->is_string()) {
    out = it->get<std::string>();
  } else {
    return Errorf("member %q must be a text or null", key);
  }
  return Error();
}

Json ruleJson(const std::optional<std::string>& r) { return r ? Json(*r) : Json(nullptr); }

// A free id for a field read without one: type + checksum of its name, then "2".."999" appended.
std::string freeFieldId(const std::vector<std::unique_ptr<Field>>& fields, const Field& f) {
  auto used = [&](const std::string& id) {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& x) { return x->id == id; });
  };
  std::string base = MakeFieldId(f.Type(), f.name);
  if (!used(base)) return base;
  // If base "text123" is taken, "text1232", "text1233" and so on are tried; when every suffix up
  // to 999 is taken, the base is returned as is.
  for (int i = 2; i <= 999; i++) {
    std::string id = base + std::to_string(i);
    if (!used(id)) return id;
  }
  return base;
}

// Gives a field read without an id the id of an existing field of the same name, or a free one.
void assignId(const std::vector<std::unique_ptr<Field>>& fields, Field& f) {
  // Ids are looked up only in the list passed in; in applyDefinition that is the fields already
  // read from the same definition.
  if (!f.id.empty()) return;
  if (!f.name.empty()) {
    for (const auto& x : fields) {
      if (x->name == f.name) {
        f.id = x->id;
        return;
      }
    }
  }
  f.id = freeFieldId(fields, f);
}

Error applyDefinition(Collection& c, const Json& obj, std::vector<std::unique_ptr<Field>>* fieldsOut,
                      bool& hasFields) {
  if (!obj.is_object()) return Error::New("a collection definition must be a JSON object");
  // Members are read in order and the first bad one returns; members read before it stay changed
  // in c, which both callers discard on error.
  if (Error e = detail::readString(obj, "id", c.id)) return e;
  if (Error e = detail::readString(obj, "name", c.name)) return e;
  if (Error e = detail::readString(obj, "type", c.type)) return e;
  if (Error e = detail::readBool(obj, "system", c.system)) return e;
  if (Error e = detail::readStrings(obj, "indexes", c.indexes)) return e;
  if (Error e = readRule(obj, "listRule", c.listRule)) return e;
  if (Error e = readRule(obj, "viewRule", c.viewRule)) return e;
  if (Error e = readRule(obj, "createRule", c.createRule)) return e;
  if (Error e = readRule(obj, "updateRule", c.updateRule)) return e;
  if (Error e = readRule(obj, "deleteRule", c.deleteRule)) return e;
  auto opt = obj.find("options");
  if (opt != obj.end() && !opt->is_null()) {
    if (!opt->is_object()) return Error::New("member \"options\" must be an object");
    // options is kept as JSON text.
    c.options = json::Write(*opt);
  }
  auto fl = obj.find("fields");
  // An absent or null "fields" member means no field list was given; hasFields tells the caller
  // whether to keep or replace the fields.
  hasFields = fl != obj.end() && !fl->is_null();
  if (hasFields) {
    if (!fl->is_array()) return Error::New("member \"fields\" must be a list");
    for (const auto& def : *fl) {
      auto f = NewFieldFromJSON(def);
      if (!f.ok()) return f.error();
      assignId(*fieldsOut, **f);
      fieldsOut->push_back(std::move(*f));
    }
  }
  return Error();
}

Result<Json> parseObject(std::string_view text) {
  // Parsed without exceptions; on failure the text is parsed again with json::Parse only to get
  // its error message.
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) {
    auto r = json::Parse(text);  // for its error text
    return r.ok() ? Error::New("invalid JSON") : r.error();
  }
  return v;
}

}  // namespace

Result<Collection> Collection::FromJSON(std::string_view definition) {
  auto obj = parseObject(definition);
  if (!obj.ok()) return obj.error();
  return FromJSONValue(*obj);
}

Result<Collection> Collection::FromJSONValue(const Json& definition) {
  const Json* obj = &definition;
  Collection c;
  std::vector<std::unique_ptr<Field>> fields;
  bool hasFields = false;
  if (Error e = applyDefinition(c, *obj, &fields, hasFields)) return e;
  // With no "fields" member the three default base fields are used.
  c.fields_ = hasFields ? std::move(fields) : DefaultBaseFields();
  // A missing id is derived from type and name, so the same definition read twice gets the same
  // id.
  if (c.id.empty()) c.id = MakeCollectionId(c.type, c.name);
  c.reindex();
  return c;
}

Error Collection::SetProperties(std::string_view jsonObject) {
  auto obj = parseObject(jsonObject);
  if (!obj.ok()) return obj.error();
  return SetPropertiesFrom(*obj);
}

Error Collection::SetPropertiesFrom(const Json& object) {
  Collection tmp(*this);
  std::vector<std::unique_ptr<Field>> fields;
  bool hasFields = false;
  if (Error e = applyDefinition(tmp, object, &fields, hasFields)) return e;
  // Without a "fields" member the current fields are kept; with one they are replaced whole, not
  // merged.
  if (hasFields) tmp.fields_ = std::move(fields);
  tmp.reindex();
  *this = std::move(tmp);
  return Error();
}

Json Collection::ToJSON() const {
  Json d = Json::object();
  d["id"] = id;
  d["name"] = name;
  d["type"] = type;
  d["system"] = system;
  Json fl = Json::array();
  for (const auto& f : fields_) fl.push_back(f->ToJSON());
  d["fields"] = std::move(fl);
  d["indexes"] = detail::stringsJson(indexes);
  d["listRule"] = ruleJson(listRule);
  d["viewRule"] = ruleJson(viewRule);
  d["createRule"] = ruleJson(createRule);
  d["updateRule"] = ruleJson(updateRule);
  d["deleteRule"] = ruleJson(deleteRule);
  // options is stored text; when it does not parse to an object, {} is written.
  Json o = Json::parse(options, nullptr, false);
  d["options"] = o.is_object() ? o : Json::object();
  d["created"] = created.StoredForm();
  d["updated"] = updated.StoredForm();
  return d;
}

std::string Collection::ToJSONText() const { return json::Write(ToJSON()); }

// Only the first field with that id is removed; an unknown id changes nothing.
void Collection::RemoveField(std::string_view fieldId) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if ((*it)->id == fieldId) {
      fields_.erase(it);
      reindex();
      return;
    }
  }
}

// A position of -1 means no position: the field with the same id is replaced in place, or else the
// field is appended.
void Collection::AddField(std::unique_ptr<Field> f) { (void)addAt(-1, std::move(f), 0, 0); }

Error Collection::addAt(int position, std::unique_ptr<Field> f, int n, int k) {
  assignId(fields_, *f);
  auto same = std::find_if(fields_.begin(), fields_.end(),
                           [&](const auto& x) { return x->id == f->id; });
  if (position < 0) {
    if (same != fields_.end()) {
      *same = std::move(f);
    } else {
      fields_.push_back(std::move(f));
    }
    reindex();
    return Error();
  }
  // n is the field count before the batch and k the field's index in it. With fields a,b,c (n=3),
  // position 1 and new fields x,y, x goes to 1 and y to 2, giving a,x,y,b,c; a position past n
  // appends in batch order.
  size_t target = static_cast<size_t>(position <= n ? position + k : n + k);
  if (same != fields_.end()) {
    // A field with the same id is moved: it is removed first, and the target is clamped to the
    // shorter list.
    fields_.erase(same);
    target = std::min(target, fields_.size());
  }
  if (target > fields_.size()) target = fields_.size();
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(target), std::move(f));
  reindex();
  return Error();
}

Error Collection::AddFieldsAt(int position, std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  Json list;
  if (!parsed.is_discarded() && parsed.is_array() &&
      std::all_of(parsed.begin(), parsed.end(), [](const Json& x) { return x.is_object(); })) {
    list = std::move(parsed);
  } else if (!parsed.is_discarded() && parsed.is_object()) {
    list = Json::array({std::move(parsed)});
  } else {
    Error cause;
    if (parsed.is_discarded()) {
      auto r = json::Parse(text);
      cause = r.ok() ? Error::New("invalid JSON") : r.error();
    } else {
      cause = Error::New("not an object or a list of objects");
    }
    return Errorf(
        "failed to unmarshal the provided JSON - expects array of objects or just single object: %w",
        cause);
  }
  // Every definition is parsed before any is inserted, so one bad definition leaves the fields
  // unchanged.
  std::vector<std::unique_ptr<Field>> added;
  for (const auto& def : list) {
    auto f = NewFieldFromJSON(def);
    if (!f.ok()) return f.error();
    added.push_back(std::move(*f));
  }
  // n is fixed before the loop, so each field's place is computed from the original count.
  int n = static_cast<int>(fields_.size());
  for (size_t k = 0; k < added.size(); k++) {
    if (Error e = addAt(position, std::move(added[k]), n, static_cast<int>(k))) return e;
  }
  return Error();
}

}  // namespace ormund::records

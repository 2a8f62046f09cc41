/*
 * Gives every field type its shared base behavior, the factory that builds a field from its
 * definition, and the validation-error helpers. NewFieldFromJSON picks the class by the type
 * member through NewField and lets the field read its own options. The base methods here store,
 * read and write the value as plain text unless a type overrides them. MakeFieldError fills a
 * message template from its params, and NewValidationError joins the per-field errors into one
 * Error.
 */
#include "ormund/records/field.h"

#include <nlohmann/json.hpp>

#include "ormund/db/database.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/util/json.h"

namespace ormund::records {

using detail::Json;

bool ValidationContext::NoteLookupFailure(const Error& err) const {
  // Only a lost connection is recorded, and the first one is kept. True tells the caller that the
  // lookup failed for that reason rather than because of the value.
  if (!Is(err, db::ErrConnectionLost)) return false;
  if (!lookupErr) lookupErr = err;
  return true;
}

FieldValue Field::PrepareText(std::string_view text) const {
  // Wraps the text as a JSON string so that text input goes through the same Prepare as JSON
  // input.
  return Prepare(Json(std::string(text)));
}

FieldValue Field::FromColumn(const db::Stmt& st, int col) const {
  return std::string(st.ColumnText(col));
}

db::Value Field::ToColumn(const FieldValue& v) const { return db::Value(ValueText(v)); }

void Field::WriteJSON(json::Writer& w, const FieldValue& v) const { w.String(ValueText(v)); }

Error Field::readCommon(const Json& def) {
  if (Error e = detail::readString(def, "id", id)) return e;
  if (Error e = detail::readString(def, "name", name)) return e;
  if (Error e = detail::readBool(def, "system", system)) return e;
  if (Error e = detail::readBool(def, "hidden", hidden)) return e;
  if (Error e = detail::readBool(def, "presentable", presentable)) return e;
  if (Error e = detail::readBool(def, "required", required)) return e;
  return Error();
}

Json Field::ToJSON() const {
  Json d = Json::object();
  d["id"] = id;
  d["name"] = name;
  d["type"] = std::string(Type());
  d["system"] = system;
  d["hidden"] = hidden;
  d["presentable"] = presentable;
  // Autodate definitions carry no required member.
  if (Type() != "autodate") d["required"] = required;
  WriteOptions(d);
  return d;
}

std::unique_ptr<Field> NewField(std::string_view type) {
  if (type == "text") return std::make_unique<TextField>();
  if (type == "url") return std::make_unique<UrlField>();
  if (type == "select") return std::make_unique<SelectField>();
  if (type == "json") return std::make_unique<JsonField>();
  if (type == "relation") return std::make_unique<RelationField>();
  if (type == "file") return std::make_unique<FileField>();
  if (type == "autodate") return std::make_unique<AutodateField>();
  if (type == "email") return std::make_unique<EmailField>();
  if (type == "password") return std::make_unique<PasswordField>();
  if (type == "bool") return std::make_unique<BoolField>();
  if (type == "number") return std::make_unique<NumberField>();
  return nullptr;
}

Result<std::unique_ptr<Field>> NewFieldFromJSON(const Json& def) {
  if (!def.is_object()) {
    return Errorf("failed to unmarshal field: %w", Error::New("a field definition must be an object"));
  }
  std::string type;
  auto it = def.find("type");
  if (it != def.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Errorf("failed to unmarshal field type: %w", Error::New("member \"type\" must be a text"));
    }
    type = it->get<std::string>();
  }
  // A missing type leaves the text empty, which NewField rejects just like an unknown type.
  auto f = NewField(type);
  if (!f) return Errorf("missing or unknown field type in %s", json::Write(def));
  if (Error err = f->ReadOptions(def)) return Errorf("failed to unmarshal field: %w", err);
  return f;
}

// Example: "Must be at least {{.min}} chars" with min set to the int64 3 gives "Must be at least 3
// chars".
std::string FillMessage(std::string_view tmpl, const std::map<std::string, ParamValue>& params) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find("{{.", i);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open);
    // An opening marker without a closing one ends the scan, and the rest is copied verbatim.
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    std::string key(tmpl.substr(open + 3, close - open - 3));
    auto p = params.find(key);
    if (p == params.end()) {
      // A placeholder with no matching param is kept verbatim, braces included.
      out.append(tmpl.substr(open, close + 2 - open));
    } else if (auto* s = std::get_if<std::string>(&p->second)) {
      out += *s;
    } else {
      // A param that is not text is taken as an int64.
      out += std::to_string(std::get<int64_t>(p->second));
    }
    i = close + 2;
  }
  out.append(tmpl.substr(i));
  return out;
}

FieldError MakeFieldError(std::string code, std::string_view tmpl,
                          std::map<std::string, ParamValue> params) {
  FieldError e;
  e.code = std::move(code);
  e.message = FillMessage(tmpl, params);
  e.params = std::move(params);
  return e;
}

Error NewValidationError(ValidationErrors errs) {
  std::string text;
  for (const auto& [name, fe] : errs.fields) {
    if (!text.empty()) text += "; ";
    text += name;
    text += ": ";
    text += fe.message;
  }
  // Example: errors for name and email give "name: msg; email: msg."; the structured errs travel
  // with the Error as its payload, marked ErrValidation.
  text += '.';
  return Error::WithPayload(std::move(text), std::move(errs), ErrValidation);
}

std::string ValueText(const FieldValue& v) {
  // Switches on the variant position: text is returned as is, numbers go through numberText,
  // booleans become true or false, and lists give their last item as fromList does. Position 0 and
  // any other give empty text.
  switch (v.index()) {
    case 1: return std::get<std::string>(v);
    case 2: return detail::numberText(std::get<double>(v));
    case 3: return std::get<bool>(v) ? "true" : "false";
    case 4: {
      const auto& l = std::get<std::vector<std::string>>(v);
      return l.empty() ? std::string() : l.back();
    }
    default: return std::string();
  }
}

}  // namespace ormund::records

/*
 * Applies a request's submitted JSON and uploaded files to a record by walking the collection's
 * fields in order and routing each one by type. Password fields are handled on their own. Other
 * fields take a plain value, then the "+name", "name+" and "name-" modifiers for numbers and list
 * fields, then any file uploads. Field problems are collected in errs under the field's name
 * instead of stopping the walk, so the record is still changed. Account collections add the
 * confirmation check, the old-password check and token-key upkeep.
 */
#include "ormund/apis/detail/record_apply.h"

#include <algorithm>

#include "ormund/auth/login.h"
#include "ormund/auth/options.h"
#include "ormund/records/collection.h"
#include "ormund/records/field_types.h"
#include "ormund/records/record.h"

namespace ormund::apis::detail {

namespace {

using Json = nlohmann::json;

// Returns a pointer into data, or null when the key is absent; callers treat null as "not sent".
const Json* member(const Json& data, const std::string& key) {
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::vector<std::string> listOf(const Json& v) { return records::ValueAsList(v); }

bool isListField(const records::Field& f) {
  auto t = f.Type();
  return t == "select" || t == "relation" || t == "file";
}

records::FieldError invalidValue() {
  return records::MakeFieldError("validation_invalid_value", "Invalid value.");
}

}  // namespace

void ApplySubmittedData(records::Record& r, const SubmittedData& in, const ApplyOptions& opts,
                        std::map<std::string, records::FieldError>& errs) {
  const records::Collection& c = r.collection();
  const Json& data = in.data;
  const bool account = c.IsAuth();

  for (const auto& fp : c.fields()) {
    const records::Field& f = *fp;
    const std::string& name = f.name;
    if (f.Type() == "autodate") continue;
    // Password fields pass this check even when hidden, so they can still be set; other hidden
    // fields are skipped unless the client is a superuser.
    if (f.hidden && f.Type() != "password" && !opts.superuser) continue;
    if (account && name == auth::kVerifiedField && !opts.superuser) continue;

    if (f.Type() == "password") {
      const Json* v = member(data, name);
      if (!v) continue;
      // A value that is not a string becomes an empty password instead of an error, and it is
      // still set below.
      std::string plain = v->is_string() ? v->get<std::string>() : std::string();
      if (account && name == auth::kPasswordField) {
        const Json* confirm = member(data, "passwordConfirm");
        // The confirmation must be present, be a string and be equal byte for byte. A mismatch
        // only records an error; the password is still applied.
        if (!confirm || !confirm->is_string() || confirm->get<std::string>() != plain) {
          errs["passwordConfirm"] =
              records::MakeFieldError("validation_values_mismatch", "Values don't match.");
        }
        // Runs before SetText below, so CheckAccountPassword compares against the password that r
        // still holds.
        if (!opts.isCreate && !opts.superuser) {
          const Json* old = member(data, "oldPassword");
          if (!old || !old->is_string() || !auth::CheckAccountPassword(r, old->get<std::string>())) {
            errs["oldPassword"] = records::MakeFieldError("validation_invalid_old_password",
                                                          "Missing or invalid old password.");
          }
        }
      }
      r.SetText(name, plain);
      // Only updates renew the key here; new accounts get theirs from EnsureTokenKey at the end.
      if (account && name == auth::kPasswordField && !opts.isCreate) auth::RefreshTokenKey(r);
      continue;
    }

    // The plain value is set first so the modifiers below apply on top of it: {"n":5,"n+":2} gives
    // 7.
    if (const Json* v = member(data, name)) r.Set(name, *v);

    const Json* prepend = member(data, "+" + name);
    const Json* append = member(data, name + "+");
    const Json* remove = member(data, name + "-");
    if (f.Type() == "number") {
      double n = r.GetFloat(name);
      auto num = [](const Json* j) { return j && j->is_number() ? j->get<double>() : 0.0; };
      // Prepend and append both add. With a stored 10, "+n":1, "n+":2 and "n-":4, the result is 9.
      // A modifier that is not a number counts as 0.
      if (prepend || append || remove) r.Set(name, n + num(prepend) + num(append) - num(remove));
    } else if (isListField(f) && (prepend || append || remove)) {
      // Steps run as prepend, append, then remove, and removal drops every occurrence, including
      // values just added. [a,b] with "+f":[x], "f+":[b] and "f-":[b] gives [x,a].
      std::vector<std::string> cur = r.GetStringList(name);
      if (prepend) {
        auto add = listOf(*prepend);
        cur.insert(cur.begin(), add.begin(), add.end());
      }
      if (append) {
        auto add = listOf(*append);
        cur.insert(cur.end(), add.begin(), add.end());
      }
      if (remove) {
        auto drop = listOf(*remove);
        std::erase_if(cur, [&](const std::string& s) {
          return std::find(drop.begin(), drop.end(), s) != drop.end();
        });
      }
      r.Set(name, Json(cur));
    }

    // Uploads match under "name", "name+" or "+name"; other upload names are ignored. An upload
    // that fails to load records invalidValue, and the loop moves on to the next one.
    if (f.Type() == "file") {
      bool replaced = false;
      for (const auto& up : in.files) {
        const bool plain = up.field == name;
        if (!plain && up.field != name + "+" && up.field != "+" + name) continue;
        auto file = records::File::FromBytes(up.bytes, up.filename);
        if (!file.ok()) {
          errs[name] = invalidValue();
          continue;
        }
        // Files sent under the plain name replace the field's files (unless the data also names
        // files to keep).
        if (plain && !replaced && f.IsMultiple() && !member(data, name)) r.Set(name, Json::array());
        if (plain) replaced = true;
        r.SetFile(name, std::move(*file));
      }
    }
  }

  // Runs after every field is applied.
  if (account && opts.isCreate) auth::EnsureTokenKey(r);
}

}  // namespace ormund::apis::detail

/*
 * Generates the C++ source text of migration files. Each file is one comment line, a fixed header
 * of includes and using declarations, and an anonymous-namespace Registration built from an up and
 * a down lambda. Small helpers build the lambda bodies from generated statements and embed JSON
 * definitions as raw string literals, indented to sit inside the generated code.
 * AutomigrateTemplate chooses a create, delete or update migration from which of its two
 * collections is null. For an update it compares the two migration definitions and writes matching
 * up and down steps that find the collection, change it and save it.
 */
#include "ormund/migrations/templates.h"

#include <nlohmann/json.hpp>

#include <map>

#include "ormund/records/collection.h"

namespace ormund::migrations {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kHeader =
    "#include \"ormund/core/app.h\"\n"
    "#include \"ormund/migrations/import.h\"\n"
    "#include \"ormund/migrations/registry.h\"\n"
    "#include \"ormund/records/collection.h\"\n"
    "#include \"ormund/records/store.h\"\n"
    "\n"
    "namespace {\n"
    "\n"
    "using ormund::Error;\n"
    "using ormund::core::App;\n"
    "using ormund::records::Collection;\n"
    "\n";

// Pads every line after the first with n spaces, because the caller's code already places the
// first line. Empty lines stay unpadded. Example: "{\n  \"a\": 1\n}" with n=6 gives "{\n
// \"a\": 1\n      }".
std::string indentLines(const std::string& text, int n) {
  std::string pad(static_cast<size_t>(n), ' ');
  std::string out;
  size_t start = 0;
  bool first = true;
  // Using <= keeps a trailing newline: the last pass reads an empty line, so the output ends in
  // "\n" with no trailing spaces.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) out += '\n';
    if (!first && !line.empty()) out += pad;
    out += line;
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// dump(2) indents nested levels by two spaces, and indentLines then shifts the whole block to the
// column where the literal appears.
std::string pretty(const Json& v, int indent) { return indentLines(v.dump(2), indent); }

// A comment line cannot end early or run on: control characters and backslashes become spaces.
std::string commentText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f) c = ' ';
  }
  return out;
}

// up and down must each be a complete lambda expression, such as stepOf output or kNoop, since
// they are pasted in as constructor arguments.
std::string file(std::string_view comment, const std::string& up, const std::string& down) {
  std::string out = "// ";
  out += commentText(comment);
  out += "\n";
  out += kHeader;
  out += "const ormund::migrations::Registration kMigration(\n    // up\n    ";
  out += up;
  out += ",\n    // down\n    ";
  out += down;
  out += ");\n\n}  // namespace\n";
  return out;
}

std::string stepOf(const std::string& body) {
  // body is expected as lines indented six spaces, each ending in a newline. The closing brace at
  // four spaces lines up with the "    " that file puts before each lambda.
  return "[](App& app) -> Error {\n" + body + "    }";
}

// The cast to void stops an unused-parameter warning in the generated code.
constexpr std::string_view kNoop = "[](App& app) -> Error {\n      (void)app;\n      return Error();\n    }";

// When FromJSON fails, the step returns its error before anything is saved.
std::string createStep(const Json& def) {
  return stepOf("      auto collection = Collection::FromJSON(" + RawStringLiteral(pretty(def, 6)) +
                ");\n"
                "      if (!collection.ok()) return collection.error();\n"
                "      return ormund::migrations::SaveCollection(app, *collection);\n");
}

// Shared opening of the delete and update steps. If the lookup by id fails, the step returns that
// error, so the lines after it can dereference collection.
std::string findLines(const std::string& id) {
  return "      auto collection = app.Records().FindCollection(" + RawStringLiteral(id) + ");\n"
         "      if (!collection.ok()) return collection.error();\n";
}

std::string deleteStep(const std::string& id) {
  return stepOf(findLines(id) + "      return app.Records().DeleteCollection(*collection);\n");
}

// The call's Error is tested as a condition, and the step returns on failure, so no later change
// runs after a failed one.
std::string checked(const std::string& call) {
  return "      if (auto err = " + call + ") {\n        return err;\n      }\n";
}

std::string setProps(const Json& props) {
  return checked("collection->SetProperties(" + RawStringLiteral(pretty(props, 8)) + ")");
}

std::string addAt(size_t pos, const Json& field) {
  return checked("collection->AddFieldsAt(" + std::to_string(pos) + ", " +
                 RawStringLiteral(pretty(field, 8)) + ")");
}

std::string removeField(const std::string& id) {
  return "      collection->RemoveField(" + RawStringLiteral(id) + ");\n";
}

}  // namespace

// Tries the delimiters json, json1, json2 and so on until the closing sequence ")delim\"" is
// absent from text, so the literal cannot end early. Example: text containing )json" gets the
// delimiter json1.
std::string RawStringLiteral(std::string_view text) {
  std::string delim = "json";
  for (int i = 1; text.find(")" + delim + "\"") != std::string_view::npos; ++i) {
    delim = "json" + std::to_string(i);
  }
  std::string out = "R\"" + delim + "(";
  out += text;
  out += ")" + delim + "\"";
  return out;
}

// Dropping the times means two definitions of an unchanged collection compare equal.
Json MigrationDefinition(const records::Collection& c) {
  Json d = c.ToJSON();
  d.erase("created");
  d.erase("updated");
  if (c.IsAuth()) {
    auto o = d.find("options");
    if (o != d.end() && o->is_object()) {
      auto oa = o->find("oauth2");
      if (oa != o->end() && oa->is_object()) oa->erase("providers");
      // Token secrets stay in the data file; SaveCollection keeps or makes them on import.
      for (auto& [key, value] : o->items()) {
        if (value.is_object()) value.erase("secret");
      }
    }
  }
  return d;
}

std::string BlankTemplate() {
  return file("Migration written by `migrate create`.", std::string(kNoop), std::string(kNoop));
}

std::string SnapshotTemplate(const Json& definitions) {
  std::string up = stepOf("      return ormund::migrations::ImportCollections(app, " +
                          RawStringLiteral(pretty(definitions, 6)) + ");\n");
  return file("Snapshot of the collections, written by `migrate collections`.", up,
              std::string(kNoop));
}

Result<std::string> AutomigrateTemplate(const records::Collection* old,
                                        const records::Collection* now) {
  // Both pointers null is an error, not empty text.
  if (!old && !now) return Error::New("nothing to compare");
  if (!old) {
    Json def = MigrationDefinition(*now);
    // Up creates the collection from now's definition, and down deletes it by id.
    return file("Created the collection `" + now->name + "`.", createStep(def), deleteStep(now->id));
  }
  if (!now) {
    Json def = MigrationDefinition(*old);
    // This mirrors the created case: up deletes the collection, and down recreates it from old's
    // definition.
    return file("Deleted the collection `" + old->name + "`.", deleteStep(old->id), createStep(def));
  }

  Json a = MigrationDefinition(*old);
  Json b = MigrationDefinition(*now);

  // upProps takes the new value of each changed key and downProps the old one. A key new in b maps
  // to null in downProps. Example: name "a" to "b" gives up {"name":"b"} and down {"name":"a"}.
  Json upProps = Json::object(), downProps = Json::object();
  for (auto& [key, value] : b.items()) {
    if (key == "fields") continue;
    auto prev = a.find(key);
    Json before = prev == a.end() ? Json() : *prev;
    if (before != value) {
      upProps[key] = value;
      downProps[key] = before;
    }
  }
  // Keys that exist only in a are set to null going up and restored going down.
  for (auto& [key, value] : a.items()) {
    if (key == "fields" || b.contains(key)) continue;
    upProps[key] = nullptr;
    downProps[key] = value;
  }

  // On the non-const a and b, operator[] inserts null when "fields" is absent, and a null has size
  // 0, so no fields are compared.
  const Json& fa = a["fields"];
  const Json& fb = b["fields"];
  auto indexById = [](const Json& list) {
    std::map<std::string, size_t> m;
    // Fields without an id share the key "", and a later one overwrites an earlier one.
    for (size_t i = 0; i < list.size(); ++i) m[list[i].value("id", "")] = i;
    return m;
  };
  auto ia = indexById(fa), ib = indexById(fb);

  std::string up, down;
  std::string upAdd, upChange, downAdd, downRemove, downChange, upRemove;
  // A field missing from b is removed by id going up and re-added at its old index i going down.
  for (size_t i = 0; i < fa.size(); ++i) {
    std::string id = fa[i].value("id", "");
    if (!ib.count(id)) {
      upRemove += removeField(id);
      downAdd += addAt(i, fa[i]);
    }
  }
  for (size_t i = 0; i < fb.size(); ++i) {
    std::string id = fb[i].value("id", "");
    auto prev = ia.find(id);
    if (prev == ia.end()) {
      upAdd += addAt(i, fb[i]);
      downRemove += removeField(id);
    } else if (fa[prev->second] != fb[i]) {  // a field that only moved is not written
      // Up writes the field's new definition at its new index, and down writes the old definition
      // at its old index.
      upChange += addAt(i, fb[i]);
      downChange += addAt(prev->second, fa[prev->second]);
    }
  }

  // If the only differences are field positions, the result is the empty text.
  if (upProps.empty() && upAdd.empty() && upRemove.empty() && upChange.empty()) {
    return std::string();
  }
  if (!upProps.empty()) up += setProps(upProps);
  // Order of the up step: properties, then removals, then additions, then changes. The down step
  // applies old properties, re-adds removed fields, removes added ones, then restores changed
  // ones.
  up += upRemove + upAdd + upChange;
  if (!downProps.empty()) down += setProps(downProps);
  down += downAdd + downRemove + downChange;

  std::string save = "      return ormund::migrations::SaveCollection(app, *collection);\n";
  // Both steps look the collection up by now's id.
  return file("Updated the collection `" + old->name + "`.", stepOf(findLines(now->id) + up + save),
              stepOf(findLines(now->id) + down + save));
}

}  // namespace ormund::migrations

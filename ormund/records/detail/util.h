// Private to ormund/records; include ormund/records/store.h instead.
// Definition-member readers, the compiled-pattern cache and small text helpers of the field types.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ormund/records/field.h"
#include "ormund/util/error.h"

namespace re2 {
class RE2;
}

namespace ormund::records::detail {

using Json = nlohmann::json;

// Each reader leaves out untouched when the member is absent, and errors when it has the wrong
// form. Null counts as absent except for the nullable readers.
Error readString(const Json& d, const char* key, std::string& out);
Error readBool(const Json& d, const char* key, bool& out);
Error readInt(const Json& d, const char* key, int& out);
Error readInt64(const Json& d, const char* key, int64_t& out);
Error readOptDouble(const Json& d, const char* key, std::optional<double>& out);
Error readStrings(const Json& d, const char* key, std::vector<std::string>& out);
Error readOptStrings(const Json& d, const char* key, std::optional<std::vector<std::string>>& out);

Json stringsJson(const std::vector<std::string>& v);
Json optStringsJson(const std::optional<std::vector<std::string>>& v);

// A compiled RE2 for pattern (shared, cached), or nullptr when it does not compile.
std::shared_ptr<const re2::RE2> compiledPattern(const std::string& pattern);
bool matches(const std::string& pattern, std::string_view text);

// Number of Unicode code points of UTF-8 text (invalid bytes count one each).
size_t codePoints(std::string_view s);
std::string numberText(double d);
std::string lower(std::string_view s);
std::string hostOfURL(std::string_view url);
// The domain-list check of url and email fields.
std::optional<FieldError> checkDomains(const std::optional<std::vector<std::string>>& except,
                                       const std::optional<std::vector<std::string>>& only,
                                       const std::string& host, const char* code,
                                       const char* message);

// Multiple-value fields (select, relation, file): the held value made from a list (the last
// item for a single-value field), the list of a held value, and the column and JSON forms.
FieldValue fromList(std::vector<std::string> list, bool multiple);
// The column of a select, file or relation field: a JSON list when multiple, else text.
std::string listColumnType(const query::Dialect& d, bool multiple);
std::vector<std::string> toList(const FieldValue& v);
FieldValue listFromColumn(const db::Stmt& st, int col, bool multiple);
db::Value listToColumn(const FieldValue& v, bool multiple);
void writeListJSON(json::Writer& w, const FieldValue& v, bool multiple);

}  // namespace ormund::records::detail

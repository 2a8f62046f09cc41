/*
 * Holds a file field's value as file names through the shared list helpers (one text when the
 * field is not multiple), and on save checks the count against maxSelect and then each newly
 * attached file's name, size and detected content type. Files come from the record's NewFiles
 * entry under this field's name; names with no new file behind them are only counted.
 */
#include <nlohmann/json.hpp>

#include <algorithm>

#include "ormund/db/database.h"
#include "ormund/filesystem/file_name.h"
#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"
#include "ormund/records/record.h"

namespace ormund::records {

using detail::Json;

std::string FileField::ColumnType(const query::Dialect& d) const {
  return detail::listColumnType(d, IsMultiple());
}
FieldValue FileField::EmptyValue() const { return detail::fromList({}, IsMultiple()); }
FieldValue FileField::Prepare(const Json& v) const {
  return detail::fromList(ValueAsList(v), IsMultiple());
}
FieldValue FileField::PrepareText(std::string_view text) const {
  return detail::fromList(TextAsList(text), IsMultiple());
}
FieldValue FileField::FromColumn(const db::Stmt& st, int col) const {
  return detail::listFromColumn(st, col, IsMultiple());
}
db::Value FileField::ToColumn(const FieldValue& v) const {
  return detail::listToColumn(v, IsMultiple());
}
void FileField::WriteJSON(json::Writer& w, const FieldValue& v) const {
  detail::writeListJSON(w, v, IsMultiple());
}

std::optional<FieldError> FileField::Validate(const ValidationContext& ctx,
                                              const FieldValue& v) const {
  std::vector<std::string> names = detail::toList(v);
  if (names.empty()) {
    if (required) return MakeFieldError("validation_required", "cannot be blank");
    return std::nullopt;
  }
  // maxSelect of 0 or less allows one file; with maxSelect 3, a value of four names fails.
  int64_t maxN = maxSelect > 0 ? maxSelect : 1;
  if (static_cast<int64_t>(names.size()) > maxN) {
    return MakeFieldError("validation_too_many_files", "The maximum allowed files is {{.maxSelect}}",
                          {{"maxSelect", maxN}});
  }
  auto it = ctx.record.NewFiles().find(name);
  if (it == ctx.record.NewFiles().end()) return std::nullopt;
  // The size limit is maxSize, or kDefaultMaxSize when that is 0 or less; the message reports the
  // limit actually applied.
  int64_t limit = maxSize > 0 ? maxSize : kDefaultMaxSize;
  // Files are checked in the order NewFiles holds them and the first failure is returned, so an
  // error names a single file.
  for (const File& f : it->second) {
    if (std::find(names.begin(), names.end(), f.Name()) == names.end()) continue;  // detached
    size_t len = detail::codePoints(f.Name());
    // The name must have 1 to 150 code points, must not start with '.', '/' or '\', and may hold
    // no '/' or '\' later; the pattern also needs at least two characters, so "a" fails.
    if (len < 1 || len > 150 || !detail::matches(R"(^[^\./\\][^/\\]+$)", f.Name())) {
      return MakeFieldError("validation_invalid_file_name", "Invalid file name {{.file}}.",
                            {{"file", f.OriginalName()}});
    }
    if (f.Size() > limit) {
      return MakeFieldError(
          "validation_file_size_limit",
          "Failed to upload {{.file}} - the maximum allowed file size is {{.maxSize}} bytes.",
          {{"file", f.OriginalName()}, {"maxSize", limit}});
    }
    if (!mimeTypes.empty()) {
      std::string type = filesystem::DetectContentType(f.Bytes());
      // Parameters after ';' are dropped, so "text/plain; charset=utf-8" is compared as
      // "text/plain" against mimeTypes.
      type = type.substr(0, type.find(';'));
      if (std::find(mimeTypes.begin(), mimeTypes.end(), type) == mimeTypes.end()) {
        std::string allowed;
        // The allowed types are joined with ", ", e.g. "image/png, image/jpeg", for the message.
        for (const auto& m : mimeTypes) allowed += (allowed.empty() ? "" : ", ") + m;
        return MakeFieldError("validation_invalid_mime_type",
                              "\"{{.file}}\" mime type must be one of: {{.types}}.",
                              {{"file", f.OriginalName()}, {"types", allowed}});
      }
    }
  }
  return std::nullopt;
}

Error FileField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readInt(def, "maxSelect", maxSelect)) return e;
  if (Error e = detail::readInt64(def, "maxSize", maxSize)) return e;
  if (Error e = detail::readStrings(def, "mimeTypes", mimeTypes)) return e;
  if (Error e = detail::readBool(def, "protected", isProtected)) return e;
  if (Error e = detail::readStrings(def, "thumbs", thumbs)) return e;
  return Error();
}

void FileField::WriteOptions(Json& def) const {
  def["maxSelect"] = maxSelect;
  def["maxSize"] = maxSize;
  def["mimeTypes"] = detail::stringsJson(mimeTypes);
  def["protected"] = isProtected;
  def["thumbs"] = detail::stringsJson(thumbs);
}

}  // namespace ormund::records

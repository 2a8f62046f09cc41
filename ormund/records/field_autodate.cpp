#include <nlohmann/json.hpp>

#include "ormund/records/detail/util.h"
#include "ormund/records/field_types.h"

namespace ormund::records {

using detail::Json;

// Written values never reach an autodate field (Record::Set skips it); the store stamps it.
FieldValue AutodateField::Prepare(const Json&) const { return std::string(); }

Error AutodateField::ReadOptions(const Json& def) {
  if (Error e = readCommon(def)) return e;
  if (Error e = detail::readBool(def, "onCreate", onCreate)) return e;
  if (Error e = detail::readBool(def, "onUpdate", onUpdate)) return e;
  return Error();
}

void AutodateField::WriteOptions(Json& def) const {
  def["onCreate"] = onCreate;
  def["onUpdate"] = onUpdate;
}

}  // namespace ormund::records

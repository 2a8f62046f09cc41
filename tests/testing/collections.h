// The ids of the program's collections, as its migrations create them: tests that look into the
// storage folder or the collections table name them from here. (Collection definitions kept as
// JSON text in fixtures still spell them out, as the migration files do.)
#pragma once

#include <string>

namespace testing_util {

inline const std::string kLinksId = "hxc_449060851";
inline const std::string kFetcherRouterId = "hxc_1691694954";
inline const std::string kFetchedFilesId = "hxc_2970227609";

}  // namespace testing_util

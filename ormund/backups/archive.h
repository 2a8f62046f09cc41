// Backup archives: zip files holding "data.db", optionally "auxiliary.db", and the stored files
// under "storage/". WriteArchive zips a directory of that shape; CheckArchive reads an archive's
// directory and refuses anything that is not a zip, is damaged or truncated, lacks "data.db", or has
// a member outside that shape (absolute paths, "..", backslashes, links, unknown top-level names);
// ExtractArchive writes the members of a checked archive below a directory (CRCs checked).
// Thread-safe: free functions over files the caller owns.
#pragma once

#include <cstdint>
#include <string>

#include "ormund/util/result.h"

namespace ormund::backups {

struct ArchiveInfo {
  uint64_t members = 0;
  uint64_t uncompressedBytes = 0;
};

// Zips every regular file below dir into the archive at zipPath (which must not exist).
Error WriteArchive(const std::string& dir, const std::string& zipPath);
Result<ArchiveInfo> CheckArchive(const std::string& zipPath);
// Extracts a checked archive into dir (created when missing).
Error ExtractArchive(const std::string& zipPath, const std::string& dir);

}  // namespace ormund::backups

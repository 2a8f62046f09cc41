// The read-only switch: a seam for testing what a data directory that turns read-only does to a
// running server. When the environment names a switch file (kReadOnlySwitchEnv), every SQLite
// file of the process is opened through a layer over the default VFS whose writes, truncations
// and syncs fail (SQLITE_IOERR_*) for as long as that file exists, as they would on a file
// system remounted read-only; removing the file makes the disk writable again. Without the
// variable nothing is installed and nothing costs anything.
// Thread-safe: installed once per process, before the first data file opens.
#pragma once

namespace ormund::db {

inline constexpr const char* kReadOnlySwitchEnv = "ORMUND_READONLY_SWITCH";

// Installs the layer as SQLite's default VFS if kReadOnlySwitchEnv is set; otherwise does
// nothing. Idempotent.
void InstallReadOnlySwitchFromEnv();

}  // namespace ormund::db

/*
 * Wraps SQLite's default VFS in a layer that refuses writes, truncations, syncs, deletes and the
 * creation of new files while a switch file exists, checking its existence on every such call.
 * Each layer file holds its header followed by the base VFS's file in one allocation. Every call
 * other than those refused forwards to the base file or base VFS. InstallReadOnlySwitchFromEnv
 * builds the layer once per process, registers it as the default and records the base it forwards
 * to.
 */
#include "ormund/db/readonly_switch.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace ormund::db {

namespace {

std::string& switchPath() {
  // The switch file's path, set once at install; a function-local static, so it is constructed on
  // first use.
  static std::string path;
  return path;
}

// The VFS that was the default at install time; every forwarded call goes through it.
sqlite3_vfs* base = nullptr;

// One access() per guarded call, so creating or removing the file takes effect on the very next
// write.
bool readOnlyNow() { return ::access(switchPath().c_str(), F_OK) == 0; }

// The layer's file: the base VFS's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  // Valid only because szOsFile reserves sizeof(File) plus the base's size, placing the base file
  // right after this header.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

// The base's pMethods may be null, for example after its open failed; there is then nothing to
// close.
int xClose(sqlite3_file* f) { return real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK; }
int xRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (readOnlyNow()) return SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (readOnlyNow()) return SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (readOnlyNow()) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int xLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int xUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// Methods of the version the base file has (a base without shared memory or fetch gets none).
sqlite3_io_methods methodsFor(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = xClose;
  m.xRead = xRead;
  m.xWrite = xWrite;
  m.xTruncate = xTruncate;
  m.xSync = xSync;
  m.xFileSize = xFileSize;
  m.xLock = xLock;
  m.xUnlock = xUnlock;
  m.xCheckReservedLock = xCheckReservedLock;
  m.xFileControl = xFileControl;
  m.xSectorSize = xSectorSize;
  m.xDeviceCharacteristics = xDeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = xShmMap;
    m.xShmLock = xShmLock;
    m.xShmBarrier = xShmBarrier;
    m.xShmUnmap = xShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = xFetch;
    m.xUnfetch = xUnfetch;
  }
  return m;
}
// One table per version, indexed by the base file's iVersion.
const sqlite3_io_methods kMethods[4] = {methodsFor(0), methodsFor(1), methodsFor(2), methodsFor(3)};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = of(f);
  // Zeroes the layer header so pMethods stays null unless the base open yields methods.
  std::memset(file, 0, sizeof(File));
  // Refuses only a create of a missing file; existing files still open, and writing to them then
  // fails.
  if (readOnlyNow() && (flags & SQLITE_OPEN_CREATE) && name && ::access(name, F_OK) != 0) {
    return SQLITE_CANTOPEN;  // nothing new can be made on a read-only disk
  }
  int rc = base->xOpen(base, name, file->real(), flags, outFlags);
  if (file->real()->pMethods) {
    int v = file->real()->pMethods->iVersion;
    // The base's version is clamped to 0..3; a base reporting 5, for example, uses kMethods[3].
    file->base.pMethods = &kMethods[v < 0 ? 0 : (v > 3 ? 3 : v)];
  }
  return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  // Deleting a journal or WAL file is a write to the disk as well, so it is refused too.
  if (readOnlyNow()) return SQLITE_IOERR_DELETE;
  return base->xDelete(base, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return base->xAccess(base, name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) { return base->xFullPathname(base, name, n, out); }
void* xDlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void xDlError(sqlite3_vfs*, int n, char* msg) { base->xDlError(base, n, msg); }
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return base->xDlSym(base, h, sym); }
void xDlClose(sqlite3_vfs*, void* h) { base->xDlClose(base, h); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return base->xRandomness(base, n, out); }
int xSleep(sqlite3_vfs*, int us) { return base->xSleep(base, us); }
int xCurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return base->xGetLastError(base, n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return base->xCurrentTimeInt64(base, out); }

// Version 2 of the VFS struct, so SQLite also uses xCurrentTimeInt64.
sqlite3_vfs layer;

}  // namespace

void InstallReadOnlySwitchFromEnv() {
  static std::once_flag once;
  // Runs once per process; if the variable is unset at that first call, the layer is never
  // installed.
  std::call_once(once, [] {
    const char* path = std::getenv(kReadOnlySwitchEnv);
    if (!path || !*path) return;
    // The default VFS found before the layer is registered, so the layer never forwards to itself.
    base = sqlite3_vfs_find(nullptr);
    if (!base) return;
    switchPath() = path;
    layer.iVersion = 2;
    layer.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    layer.mxPathname = base->mxPathname;
    layer.zName = "ormund-readonly-switch";
    layer.xOpen = xOpen;
    layer.xDelete = xDelete;
    layer.xAccess = xAccess;
    layer.xFullPathname = xFullPathname;
    layer.xDlOpen = xDlOpen;
    layer.xDlError = xDlError;
    layer.xDlSym = xDlSym;
    layer.xDlClose = xDlClose;
    layer.xRandomness = xRandomness;
    layer.xSleep = xSleep;
    layer.xCurrentTime = xCurrentTime;
    layer.xGetLastError = xGetLastError;
    layer.xCurrentTimeInt64 = xCurrentTimeInt64;
    // The second argument makes the layer the new default, so later opens that name no VFS go
    // through it.
    sqlite3_vfs_register(&layer, 1);
  });
}

}  // namespace ormund::db

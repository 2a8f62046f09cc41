/*
 * Writes, validates and unpacks backup zips with libzip. WriteArchive adds each regular file below
 * a directory under its relative path and stores storage/ members uncompressed. CheckArchive opens
 * an archive with consistency checks and walks each entry: it rejects names outside the allowed
 * shape, Unix symlink entries and archives without data.db, and it totals the member count and
 * uncompressed size. ExtractArchive runs CheckArchive first and its path joins depend on those
 * name checks; it then streams each member to disk in 64 KiB chunks. ZipReader discards a read
 * handle on every return path.
 */
#include "ormund/backups/archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace ormund::backups {

namespace fs = std::filesystem;

namespace {

// za may be null; otherwise the text is the handle's last error.
Error zipError(zip_t* za, const char* what) {
  return Errorf("%s: %s", what, za ? zip_strerror(za) : "unknown error");
}

// zip_open reports failure as a bare int code; a temporary zip_error_t turns it into text and is
// released before returning.
Error openError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  Error err = Errorf("not a valid backup archive: %s", zip_error_strerror(&e));
  zip_error_fini(&e);
  return err;
}

// True for names inside the archive's shape: "data.db", "auxiliary.db", "storage/..." with no
// empty, "." or ".." segments.
bool allowedName(std::string_view name) {
  // "storage/" is the directory entry itself; the two database names must match exactly.
  if (name == "data.db" || name == "auxiliary.db" || name == "storage/") return true;
  // Any other name must start with "storage/", so "config.json" or "/etc/x" fail here.
  if (name.rfind("storage/", 0) != 0) return false;
  // A backslash or NUL anywhere in the name rejects it.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  // 8 is the length of "storage/". One trailing slash is dropped so directory entries such as
  // "storage/a/" pass.
  std::string_view rest = name.substr(8);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t start = 0;
  // The <= lets the segment after the last slash be checked too: "storage/a//b" fails on its empty
  // segment, "storage/a/../b" on "..", and "storage//" leaves an empty rest that fails at once.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// zip_discard closes without writing anything back, which is all a read-only handle needs.
struct ZipReader {
  zip_t* za = nullptr;
  ~ZipReader() {
    if (za) zip_discard(za);
  }
};

}  // namespace

Error WriteArchive(const std::string& dir, const std::string& zipPath) {
  int code = 0;
  // ZIP_EXCL makes an existing file at zipPath an open error.
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!za) return openError(code);
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  // A listing error stops the walk; nothing has been added yet, so the handle is discarded.
  if (ec) {
    zip_discard(za);
    return Errorf("listing %s: %s", dir, ec.message());
  }
  for (const auto& f : files) {
    // The member name is the path relative to dir with forward slashes: dir/storage/x/y.jpg
    // becomes "storage/x/y.jpg".
    const std::string name = fs::relative(f, dir, ec).generic_string();
    zip_source_t* src = zip_source_file(za, f.c_str(), 0, -1);
    if (!src) {
      Error e = zipError(za, "adding a file");
      zip_discard(za);
      return e;
    }
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // Once zip_file_add succeeds the archive owns the source; on failure it is still ours to
      // free.
      zip_source_free(src);
      Error e = zipError(za, "adding a file");
      zip_discard(za);
      return e;
    }
    // Stored files are mostly compressed already; the databases compress well.
    if (name.rfind("storage/", 0) == 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // zip_close writes the whole archive (to a temporary name beside zipPath, renamed at the end).
  if (zip_close(za) != 0) {
    // A failed zip_close leaves the handle open, so it still has to be discarded.
    Error e = zipError(za, "writing the archive");
    zip_discard(za);
    return e;
  }
  return Error();
}

Result<ArchiveInfo> CheckArchive(const std::string& zipPath) {
  int code = 0;
  ZipReader r;
  // ZIP_CHECKCONS makes zip_open check the archive's structure, so truncated or damaged files fail
  // to open.
  r.za = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!r.za) return openError(code);
  ArchiveInfo info;
  bool hasData = false;
  const zip_int64_t n = zip_get_num_entries(r.za, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    if (zip_stat_index(r.za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return zipError(r.za, "not a valid backup archive");
    }
    std::string_view name = st.name;
    if (!allowedName(name)) return Errorf("not a valid backup archive: unexpected member %q", std::string(name));
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    // For Unix entries the high 16 bits of the external attributes hold the file mode; entries
    // from other systems skip this test.
    if (zip_file_get_external_attributes(r.za, static_cast<zip_uint64_t>(i), 0, &opsys, &attrs) == 0 &&
        opsys == ZIP_OPSYS_UNIX && S_ISLNK(attrs >> 16)) {
      return Errorf("not a valid backup archive: member %q is a link", std::string(name));
    }
    if (name == "data.db") hasData = true;
    info.members++;
    // st.size is the uncompressed size; Restore uses the total for its space check.
    info.uncompressedBytes += st.size;
  }
  if (!hasData) return Error::New("not a valid backup archive: data.db is missing");
  return info;
}

Error ExtractArchive(const std::string& zipPath, const std::string& dir) {
  // Checking first is what keeps every joined path below dir.
  if (auto info = CheckArchive(zipPath); !info.ok()) return info.error();
  int code = 0;
  ZipReader r;
  // No ZIP_CHECKCONS here, since CheckArchive has just run it.
  r.za = zip_open(zipPath.c_str(), ZIP_RDONLY, &code);
  if (!r.za) return openError(code);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("creating %s: %s", dir, ec.message());
  const zip_int64_t n = zip_get_num_entries(r.za, 0);
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < n; i++) {
    const std::string name = zip_get_name(r.za, static_cast<zip_uint64_t>(i), 0);
    const fs::path out = fs::path(dir) / name;
    // Names are never empty here, since allowedName rejects "", so back() is safe; a trailing '/'
    // marks a directory entry.
    if (name.back() == '/') {
      fs::create_directories(out, ec);
      if (ec) return Errorf("creating %s: %s", out.string(), ec.message());
      continue;
    }
    fs::create_directories(out.parent_path(), ec);
    if (ec) return Errorf("creating %s: %s", out.parent_path().string(), ec.message());
    zip_file_t* zf = zip_fopen_index(r.za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return zipError(r.za, "reading the archive");
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    zip_int64_t got = 0;
    while ((got = zip_fread(zf, buf.data(), buf.size())) > 0) f.write(buf.data(), got);
    Error err;
    if (got < 0) err = Errorf("reading %q from the archive: %s", name, zip_file_strerror(zf));
    zip_fclose(zf);
    // The stream is closed before its state is checked, so a failed flush also counts as a write
    // error.
    f.close();
    if (err) return err;
    if (!f) return Errorf("writing %s failed", out.string());
  }
  return Error();
}

}  // namespace ormund::backups

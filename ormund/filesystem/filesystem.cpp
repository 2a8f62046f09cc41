/*
 * Stores files under a root directory, keyed by slash-separated relative keys. Every public method
 * checks its key with ValidateKey before LocalPath joins it onto root_, so no key can leave the
 * root. Upload writes to a hidden temporary file and renames it into place.
 * RemoveUnfinishedUploads clears the temporary files a crash leaves, and when shared_ is set it
 * removes only those older than kSharedUnfinishedAge. Missing files are reported by wrapping
 * ErrNotFound.
 */
#include "ormund/filesystem/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "ormund/util/random.h"

namespace ormund::filesystem {

namespace fs = std::filesystem;

Error ValidateKey(std::string_view key, bool isPrefix) {
  if (key.empty()) return Error::New("invalid file key: empty");
  // A backslash, a NUL byte, and an empty, "." or ".." segment are rejected too, so "a//b",
  // "a/./b" and "../x" all fail.
  if (key.front() == '/') return Errorf("invalid file key %q", key);
  if (key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return Errorf("invalid file key %q", key);
  }
  std::string_view rest = key;
  // A prefix may end in one "/", which is dropped here; a plain key ending in "/" fails on its
  // empty last segment.
  if (isPrefix && rest.back() == '/') rest.remove_suffix(1);
  size_t start = 0;
  // Using "<=" also checks the segment after a final "/": for "a/", start reaches 2, which equals
  // the size, and the empty segment is rejected.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return Errorf("invalid file key %q", key);
    start = end + 1;
  }
  return Error();
}

LocalFileSystem::LocalFileSystem(std::string root, bool shared) : root_(std::move(root)), shared_(shared) {}

std::string LocalFileSystem::LocalPath(std::string_view key) const {
  // Checks the looser prefix form and gives "" for an invalid key; callers check first with the
  // rule they need.
  if (ValidateKey(key, true)) return "";
  std::string p = root_;
  p += '/';
  p += key;
  return p;
}

namespace {
Error writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may write fewer bytes than asked for, so the loop continues from where it stopped, and
  // it retries when a signal interrupts the call.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}
}  // namespace

Error LocalFileSystem::Upload(std::string_view key, std::string_view bytes) {
  if (Error err = ValidateKey(key)) return err;
  fs::path target = LocalPath(key);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Errorf("creating %s: %s", target.parent_path().string(), ec.message());
  // Written beside the target and renamed into place: readers never see a partial file, and a
  // failed upload leaves nothing behind.
  // Stored names never start with ".", so a leftover of a crash is told apart by its name.
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmp_" + RandomString(8))).string();
  // O_EXCL makes a name collision fail instead of writing into another upload's temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("creating %s: %s", tmp, std::strerror(errno));
  Error err = writeAll(fd, bytes);
  // A close error is reported only when the write itself succeeded, so the first failure is the
  // one returned.
  if (::close(fd) != 0 && !err) err = Error::New(std::strerror(errno));
  // rename within one directory replaces an existing file under the key in a single step.
  if (!err && std::rename(tmp.c_str(), target.c_str()) != 0) err = Error::New(std::strerror(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

Error LocalFileSystem::RemoveUnfinishedUploads() {
  std::error_code ec;
  if (!fs::exists(root_, ec)) return Error();
  std::vector<fs::path> leftovers;
  // Another node's upload in flight is younger than the age limit; ours are all leftovers.
  const auto cutoff = fs::file_time_type::clock::now() - kSharedUnfinishedAge;
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Matches the temporary names Upload makes: a leading "." and ".tmp_" in the name.
    if (name.size() > 1 && name[0] == '.' && name.find(".tmp_") != std::string::npos && it->is_regular_file(ec)) {
      std::error_code tec;
      // When the root is shared, a file whose age cannot be read is kept, as is any file younger
      // than the cutoff.
      if (shared_ && !(it->last_write_time(tec) < cutoff && !tec)) continue;
      leftovers.push_back(it->path());
    }
  }
  // Paths are collected first and removed only after the walk, so removing them does not disturb
  // the directory iterator.
  if (ec) return Errorf("looking for unfinished uploads in %s: %s", root_, ec.message());
  for (const auto& p : leftovers) {
    // remove returning false with no error means the file was already gone, which is not a
    // failure.
    if (!fs::remove(p, ec) && ec) return Errorf("removing %s: %s", p.string(), ec.message());
  }
  return Error();
}

Result<std::string> LocalFileSystem::Read(std::string_view key) {
  if (Error err = ValidateKey(key)) return err;
  std::string path = LocalPath(key);
  std::ifstream in(path, std::ios::binary);
  // Any failure to open, including a permission error, is reported as not found.
  if (!in) return Errorf("%w: %s", ErrNotFound, key);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("reading %s failed", key);
  return ss.str();
}

Result<bool> LocalFileSystem::Exists(std::string_view key) {
  if (Error err = ValidateKey(key)) return err;
  std::error_code ec;
  bool ok = fs::is_regular_file(LocalPath(key), ec);
  // A missing file gives false, not an error; other failures of the status query are returned.
  if (ec && ec != std::errc::no_such_file_or_directory) return Error::New(ec.message());
  return ok;
}

Result<FileInfo> LocalFileSystem::Stat(std::string_view key) {
  if (Error err = ValidateKey(key)) return err;
  struct stat st {};
  if (::stat(LocalPath(key).c_str(), &st) != 0) {
    // ENOTDIR covers a key whose parent segment is a regular file. A directory at the key is also
    // reported as not found below.
    if (errno == ENOENT || errno == ENOTDIR) return Errorf("%w: %s", ErrNotFound, key);
    return Errorf("stat %s: %s", key, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("%w: %s", ErrNotFound, key);
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  // For example, 2 seconds and 5 nanoseconds give 2000000005.
  info.modTime = Time::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  return info;
}

Error LocalFileSystem::ReadRange(std::string_view key, int64_t offset, int64_t length, const ReadSink& sink) {
  if (Error err = ValidateKey(key)) return err;
  if (offset < 0 || length < 0) return Errorf("reading %s: invalid range", key);
  int fd = ::open(LocalPath(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Errorf("%w: %s", ErrNotFound, key);
    return Errorf("opening %s: %s", key, std::strerror(errno));
  }
  // The buffer holds at most 256 KiB, so a 600 KiB range is read as 256, 256 and 88 KiB. A zero
  // length gives an empty buffer and no reads at all.
  std::string buf(static_cast<size_t>(std::min<int64_t>(length, 256 * 1024)), '\0');
  Error err;
  while (length > 0 && !err) {
    // pread takes an explicit offset, so the file position is never used or moved.
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size()))), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Errorf("reading %s: %s", key, std::strerror(errno));
    else if (n == 0) err = Errorf("reading %s: the file is shorter than the range", key);
    else {
      offset += n;
      length -= n;
      // The sink may already have received earlier chunks when a short file or a sink error ends
      // the loop.
      err = sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }
  ::close(fd);
  return err;
}

Error LocalFileSystem::Delete(std::string_view key) {
  if (Error err = ValidateKey(key)) return err;
  std::string path = LocalPath(key);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Errorf("%w: %s", ErrNotFound, key);
    return Errorf("deleting %s: %s", key, std::strerror(errno));
  }
  // Drop the record's folder when it became empty.
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  // Removing the folder is best effort: errors are ignored, and a folder that still has other
  // files is kept.
  if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
  return Error();
}

Error LocalFileSystem::DeletePrefix(std::string_view prefix) {
  if (Error err = ValidateKey(prefix, true)) return err;
  std::error_code ec;
  // remove_all on a path that does not exist removes nothing and is not an error.
  fs::remove_all(LocalPath(prefix), ec);
  if (ec) return Error::New(ec.message());
  return Error();
}

}  // namespace ormund::filesystem

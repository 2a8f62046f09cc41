// FileSystem: where the files attached to records are kept, addressed by keys of the form
// "<collection id>/<record id>/<stored file name>". LocalFileSystem keeps them under a root
// directory (the data directory's "storage", or a directory shared by several nodes);
// S3FileSystem (s3_filesystem.h) keeps them in a bucket of an S3-compatible server, with the same
// keys. Keys are checked: an empty segment, "." or "..", a backslash or a
// leading "/" is refused, so no key reaches outside the root.
// Threads: implementations are safe for concurrent use; an upload is written to a temporary file
// ("." + name + ".tmp_" + 8 random characters, a name no stored file can have) and renamed into
// place, so a reader never sees a half-written file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ormund/util/error.h"
#include "ormund/util/result.h"
#include "ormund/util/time.h"

namespace ormund::filesystem {

// Returned (wrapped) when a key names no file.
inline const Error ErrNotFound = Error::New("file not found");

// What Stat tells about a stored file.
struct FileInfo {
  int64_t size = 0;
  Time modTime;  // when it was written (second precision for object storage)
};

// Takes the bytes of a read piece by piece, on the reading caller's thread (or fiber); an error
// stops the read and is returned by it.
using ReadSink = std::function<Error(std::string_view)>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Writes bytes under key, replacing an existing file.
  virtual Error Upload(std::string_view key, std::string_view bytes) = 0;
  virtual Result<std::string> Read(std::string_view key) = 0;
  virtual Result<bool> Exists(std::string_view key) = 0;
  // Size and time of one file; a missing file is ErrNotFound.
  virtual Result<FileInfo> Stat(std::string_view key) = 0;
  // Hands length bytes of key from offset on to sink, in pieces of bounded size (a large file is
  // never held whole in memory). The range must lie inside the file (see Stat); fewer bytes than
  // asked (the file changed) is an error. A missing file is ErrNotFound.
  virtual Error ReadRange(std::string_view key, int64_t offset, int64_t length, const ReadSink& sink) = 0;
  // Removes one file; a missing file is ErrNotFound.
  virtual Error Delete(std::string_view key) = 0;
  // Removes everything under prefix (for example "hxc_1/abc/"), and the prefix's folder itself.
  // A missing prefix is no error.
  virtual Error DeletePrefix(std::string_view prefix) = 0;
  // The path of key on the local disk when this backend has one (for serving files), else "".
  virtual std::string LocalPath(std::string_view key) const = 0;
  // Removes what uploads cut short by a crash left behind (their temporary files). For the start
  // of a process, before any upload of its own.
  virtual Error RemoveUnfinishedUploads() { return Error(); }
};

class LocalFileSystem : public FileSystem {
 public:
  // root is created on the first upload when missing. A shared root (a network filesystem that
  // several nodes use at once) keeps the temporary files younger than kSharedUnfinishedAge at
  // start-up: they may be another node's uploads in flight.
  explicit LocalFileSystem(std::string root, bool shared = false);

  Error Upload(std::string_view key, std::string_view bytes) override;
  Result<std::string> Read(std::string_view key) override;
  Result<bool> Exists(std::string_view key) override;
  Result<FileInfo> Stat(std::string_view key) override;
  Error ReadRange(std::string_view key, int64_t offset, int64_t length, const ReadSink& sink) override;
  Error Delete(std::string_view key) override;
  Error DeletePrefix(std::string_view prefix) override;
  std::string LocalPath(std::string_view key) const override;
  Error RemoveUnfinishedUploads() override;

  const std::string& root() const { return root_; }
  bool shared() const { return shared_; }

 private:
  std::string root_;
  bool shared_;
};

// In a shared root, a temporary upload file is taken for a crash's leftover only once it is this
// old (no upload takes that long).
inline constexpr std::chrono::seconds kSharedUnfinishedAge{3600};

// An error when key is not a safe relative key (see above); a prefix may end in "/".
Error ValidateKey(std::string_view key, bool isPrefix = false);

}  // namespace ormund::filesystem

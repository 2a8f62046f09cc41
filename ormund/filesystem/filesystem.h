// FileSystem: where the files attached to records are kept, addressed by keys of the form
// "<collection id>/<record id>/<stored file name>". LocalFileSystem keeps them under a root
// directory (the data directory's "storage"); an object-storage backend implements the same
// interface with the same keys. Keys are checked: an empty segment, "." or "..", a backslash or a
// leading "/" is refused, so no key reaches outside the root.
// Threads: implementations are safe for concurrent use; an upload is written to a temporary file
// ("." + name + ".tmp_" + 8 random characters, a name no stored file can have) and renamed into
// place, so a reader never sees a half-written file.
#pragma once

#include <string>
#include <string_view>

#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::filesystem {

// Returned (wrapped) when a key names no file.
inline const Error ErrNotFound = Error::New("file not found");

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Writes bytes under key, replacing an existing file.
  virtual Error Upload(std::string_view key, std::string_view bytes) = 0;
  virtual Result<std::string> Read(std::string_view key) = 0;
  virtual Result<bool> Exists(std::string_view key) = 0;
  // Removes one file; a missing file is ErrNotFound.
  virtual Error Delete(std::string_view key) = 0;
  // Removes everything under prefix (for example "hxc_1/abc/"), and the prefix's folder itself.
  // A missing prefix is no error.
  virtual Error DeletePrefix(std::string_view prefix) = 0;
  // The path of key on the local disk when this backend has one (for serving files), else "".
  virtual std::string LocalPath(std::string_view key) const = 0;
  // Removes what uploads cut short by a crash left behind (their temporary files). For the start
  // of the one process that serves the data directory, before any upload.
  virtual Error RemoveUnfinishedUploads() { return Error(); }
};

class LocalFileSystem : public FileSystem {
 public:
  // root is created on the first upload when missing.
  explicit LocalFileSystem(std::string root);

  Error Upload(std::string_view key, std::string_view bytes) override;
  Result<std::string> Read(std::string_view key) override;
  Result<bool> Exists(std::string_view key) override;
  Error Delete(std::string_view key) override;
  Error DeletePrefix(std::string_view prefix) override;
  std::string LocalPath(std::string_view key) const override;
  Error RemoveUnfinishedUploads() override;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// An error when key is not a safe relative key (see above); a prefix may end in "/".
Error ValidateKey(std::string_view key, bool isPrefix = false);

}  // namespace ormund::filesystem

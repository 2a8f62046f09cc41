/*
 * Picks the FileSystem at start-up: an S3 bucket when the config names one, otherwise the shared
 * directory, otherwise local storage under defaultRoot.
 */
#include "ormund/filesystem/storage.h"

#include "ormund/filesystem/s3_filesystem.h"

namespace ormund::filesystem {

Result<std::unique_ptr<FileSystem>> OpenStorage(const StorageConfig& config, const std::string& defaultRoot) {
  if (config.UsesS3()) {
    // A bucket and a shared directory exclude each other, so naming both is an error.
    if (!config.sharedDir.empty()) return Error::New("choose either a shared storage directory or S3 storage, not both");
    S3StorageOptions o;
    o.s3 = config.s3;
    auto s3 = S3FileSystem::New(std::move(o));
    if (!s3.ok()) return s3.error();
    // One request to the bucket, so a wrong setting fails here and not at first use.
    if (Error err = (*s3)->Check()) return Errorf("checking the S3 bucket %q: %w", config.s3.bucket, err);
    return std::unique_ptr<FileSystem>(std::move(*s3));
  }
  if (!config.sharedDir.empty()) return std::unique_ptr<FileSystem>(std::make_unique<LocalFileSystem>(config.sharedDir, true));
  return std::unique_ptr<FileSystem>(std::make_unique<LocalFileSystem>(defaultRoot));
}

}  // namespace ormund::filesystem

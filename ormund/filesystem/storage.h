// Choosing the file storage at start-up: the data directory's "storage" folder (the default), a
// directory shared by several nodes, or a bucket of an S3-compatible server.
// Threads: OpenStorage is called once, while the app bootstraps.
#pragma once

#include <memory>
#include <string>

#include "ormund/filesystem/filesystem.h"
#include "ormund/filesystem/s3_client.h"

namespace ormund::filesystem {

struct StorageConfig {
  // A directory that several nodes mount at the same path ("" for none).
  std::string sharedDir;
  // A bucket, when s3.endpoint or s3.bucket is set.
  S3Options s3;
  bool UsesS3() const { return !s3.endpoint.empty() || !s3.bucket.empty(); }
};

// The storage that config names; defaultRoot (not shared) when it names none. Errors: both a
// shared directory and a bucket; invalid S3 options; a bucket that does not answer to the
// credentials (checked with one request, so that a wrong setting shows at start-up).
Result<std::unique_ptr<FileSystem>> OpenStorage(const StorageConfig& config, const std::string& defaultRoot);

}  // namespace ormund::filesystem

// S3FileSystem: the stored files in a bucket of an S3-compatible server, under the same keys as the
// local storage. Uploads up to multipartThreshold are one PUT; larger ones a multipart upload
// (parts of partSize, aborted on failure so that no parts are left). Reads are GETs, in ranges of
// readChunk bytes for ReadRange; Exists and Stat are HEADs; Delete is a HEAD (a missing key is
// ErrNotFound, as for local files) then a DELETE; DeletePrefix lists the keys under the prefix
// (ListObjectsV2, page by page) and deletes each page with one DeleteObjects request. There is no
// local path. Uploads that a crash cut short leave parts only the server can expire: give the
// bucket a lifecycle rule that aborts incomplete multipart uploads.
// Threads: safe for concurrent use; each call waits for its requests without holding an I/O thread
// (s3_client.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ormund/filesystem/filesystem.h"
#include "ormund/filesystem/s3_client.h"

namespace ormund::filesystem {

struct S3StorageOptions {
  S3Options s3;
  int64_t multipartThreshold = 5 << 20;  // larger uploads go in parts
  int64_t partSize = 5 << 20;            // at least 5 MiB, S3's smallest part but the last
  int64_t readChunk = 8 << 20;           // bytes per GET of ReadRange
  int listPageSize = 1000;               // keys per listing page (1000 at most)
};

class S3FileSystem : public FileSystem {
 public:
  // Fails for invalid options (see S3Client::New); makes no request.
  static Result<std::unique_ptr<S3FileSystem>> New(S3StorageOptions opts);

  Error Upload(std::string_view key, std::string_view bytes) override;
  Result<std::string> Read(std::string_view key) override;
  Result<bool> Exists(std::string_view key) override;
  Result<FileInfo> Stat(std::string_view key) override;
  Error ReadRange(std::string_view key, int64_t offset, int64_t length, const ReadSink& sink) override;
  Error Delete(std::string_view key) override;
  Error DeletePrefix(std::string_view prefix) override;
  std::string LocalPath(std::string_view) const override { return ""; }

  // Whether the bucket answers to the credentials (a HEAD of the bucket): for start-up, so that a
  // wrong endpoint, bucket or key shows at once.
  Error Check();

 private:
  explicit S3FileSystem(S3StorageOptions opts, std::unique_ptr<S3Client> client);
  Error uploadMultipart(const std::string& key, std::string_view bytes);
  Error deleteBatch(const std::vector<std::string>& keys);

  S3StorageOptions opts_;
  std::unique_ptr<S3Client> client_;
};

}  // namespace ormund::filesystem

// The storage flags of `serve` (--storage-dir, --s3-endpoint, --s3-bucket, --s3-region,
// --s3-path-style) and the S3 keys from the environment (kS3AccessKeyEnv, kS3SecretKeyEnv; never
// a flag). The storage opens while the app bootstraps, before the command line is parsed, so the
// flags are read early from the raw arguments; AddStorageFlags lets `serve` accept them and show
// them in its help.
// Threads: called on the main thread while the host starts.
#pragma once

#include <string>
#include <vector>

#include "ormund/filesystem/storage.h"

namespace CLI {
class App;
}

namespace ormund::cli {

inline constexpr const char* kS3AccessKeyEnv = "LINKPIPE_S3_ACCESS_KEY";
inline constexpr const char* kS3SecretKeyEnv = "LINKPIPE_S3_SECRET_KEY";

// The storage configuration of args ("--flag value" or "--flag=value"; --s3-path-style alone or
// "=true|false"; "--" ends the flags), with the keys from the environment when a bucket is named.
filesystem::StorageConfig ReadStorageFlags(const std::vector<std::string>& args);

void AddStorageFlags(CLI::App& serve);

}  // namespace ormund::cli

#include "ormund/cli/storage_flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ormund::cli {
namespace {

// The storage flags are read before the command line is parsed, in both spellings; the S3 keys
// come only from the environment, and only when a bucket is configured.
TEST(StorageFlagsTest, EarlyReadAndKeysFromTheEnvironment) {
  ::setenv(kS3AccessKeyEnv, "AK", 1);
  ::setenv(kS3SecretKeyEnv, "SK", 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string sharedDir, endpoint, bucket, region;
    bool pathStyle;
    bool keys;
  } cases[] = {
      {"none", {"serve", "--http=127.0.0.1:1"}, "", "", "", "us-east-1", false, false},
      {"shared directory", {"serve", "--storage-dir", "/mnt/files"}, "/mnt/files", "", "", "us-east-1", false, false},
      {"s3",
       {"serve", "--s3-endpoint=http://s3.local:9000", "--s3-bucket", "b", "--s3-region=eu-west-1", "--s3-path-style"},
       "", "http://s3.local:9000", "b", "eu-west-1", true, true},
      {"path style off", {"--s3-bucket=b", "--s3-path-style=false"}, "", "", "b", "us-east-1", false, true},
      {"after --", {"serve", "--", "--storage-dir=/x"}, "", "", "", "us-east-1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filesystem::StorageConfig got = ReadStorageFlags(c.args);
    EXPECT_EQ(got.sharedDir, c.sharedDir);
    EXPECT_EQ(got.s3.endpoint, c.endpoint);
    EXPECT_EQ(got.s3.bucket, c.bucket);
    EXPECT_EQ(got.s3.region, c.region);
    EXPECT_EQ(got.s3.pathStyle, c.pathStyle);
    EXPECT_EQ(got.s3.accessKey, c.keys ? "AK" : "");
    EXPECT_EQ(got.s3.secretKey, c.keys ? "SK" : "");
  }
  ::unsetenv(kS3AccessKeyEnv);
  ::unsetenv(kS3SecretKeyEnv);
}

}  // namespace
}  // namespace ormund::cli

// The S3 client's retries and time-outs, against a scripted local server.
#include "ormund/filesystem/s3_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ormund/filesystem/s3_filesystem.h"
#include "tests/testing/matchers.h"
#include "tests/testing/origin_server.h"

namespace ormund::filesystem {
namespace {

using testing::HasSubstr;
using testing_util::IsOk;
using testing_util::OriginServer;

S3StorageOptions optionsFor(int port) {
  S3StorageOptions o;
  o.s3.endpoint = "http://127.0.0.1:" + std::to_string(port);
  o.s3.bucket = "b";
  o.s3.pathStyle = true;
  o.s3.accessKey = "AK";
  o.s3.secretKey = "the-secret";
  o.s3.retryPause = std::chrono::milliseconds(1);
  return o;
}

// A 5xx reply is tried again, at most maxAttempts times in all, and only for requests that may be
// sent twice: starting a multipart upload is not.
TEST(S3ClientTest, RetriesIdempotentRequestsABoundedNumberOfTimes) {
  std::atomic<int> failures{2};
  OriginServer origin([&](const OriginServer::Request&) {
    if (failures.fetch_sub(1) > 0) {
      return OriginServer::Reply(503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>");
    }
    return OriginServer::Reply(200, "payload");
  });
  auto s3 = S3FileSystem::New(optionsFor(origin.port()));
  ASSERT_THAT(s3, IsOk());

  auto read = (*s3)->Read("c/r/a.txt");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read, "payload");
  EXPECT_EQ(origin.requests().size(), 3u);

  failures = 10;
  read = (*s3)->Read("c/r/a.txt");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Text(), "s3: GET c/r/a.txt: status 503 SlowDown: Please reduce your request rate.");
  EXPECT_EQ(origin.requests().size(), 6u);

  failures = 1;
  Error up = (*s3)->Upload("c/r/big.bin", std::string((5 << 20) + 1, 'x'));
  EXPECT_THAT(up.Text(), HasSubstr("s3: POST c/r/big.bin: status 503 SlowDown"));
  auto all = origin.requests();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.back().method, "POST");
  EXPECT_EQ(all.back().target, "/b/c/r/big.bin?uploads=");
  EXPECT_EQ(all.back().Header("authorization").find("the-secret"), std::string::npos);
}

// A multipart upload that fails part-way is aborted, so that the server drops its parts.
TEST(S3ClientTest, AFailedMultipartUploadIsAborted) {
  OriginServer origin([](const OriginServer::Request& r) {
    const std::vector<std::string> close = {"Connection: close"};  // the server reads no bodies
    if (r.method == "POST") {
      return OriginServer::Reply(200, "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>", close);
    }
    if (r.method == "PUT") {
      return OriginServer::Reply(400, "<Error><Code>EntityTooSmall</Code><Message>Your proposed upload is smaller than the minimum allowed object size.</Message></Error>", close);
    }
    return OriginServer::Reply(204, "", close);
  });
  auto o = optionsFor(origin.port());
  o.multipartThreshold = 4;  // this small body goes in parts too
  auto s3 = S3FileSystem::New(o);
  ASSERT_THAT(s3, IsOk());
  Error err = (*s3)->Upload("c/r/a.bin", "0123456789");
  EXPECT_EQ(err.Text(),
            "s3: PUT c/r/a.bin: status 400 EntityTooSmall: Your proposed upload is smaller than the minimum allowed "
            "object size.");
  auto all = origin.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].target, "/b/c/r/a.bin?partNumber=1&uploadId=up-1");
  EXPECT_EQ(all[2].method, "DELETE");
  EXPECT_EQ(all[2].target, "/b/c/r/a.bin?uploadId=up-1");
}

TEST(S3ClientTest, ASilentServerTimesOut) {
  OriginServer origin([](const OriginServer::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return OriginServer::Reply(200, "late");
  });
  auto o = optionsFor(origin.port());
  o.s3.requestTimeout = std::chrono::seconds(1);
  o.s3.maxAttempts = 1;
  auto s3 = S3FileSystem::New(o);
  ASSERT_THAT(s3, IsOk());
  const auto start = std::chrono::steady_clock::now();
  auto read = (*s3)->Read("c/r/a.txt");
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error().Text(), HasSubstr("s3: GET c/r/a.txt: "));
  EXPECT_THAT(read.error().Text(), HasSubstr("imed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

}  // namespace
}  // namespace ormund::filesystem

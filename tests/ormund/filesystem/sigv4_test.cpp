#include "ormund/filesystem/sigv4.h"

#include <gtest/gtest.h>

namespace ormund::filesystem::sigv4 {
namespace {

// The GET Object example of the published Signature Version 4 documentation for S3 (a signed
// Range header); the same signature comes out of the aws4 package given these inputs.
TEST(SigV4Test, PublishedGetObjectExample) {
  Request r;
  r.method = "GET";
  r.host = "examplebucket.s3.amazonaws.com";
  r.path = "/test.txt";
  r.headers = {{"Range", "bytes=0-9"}};
  r.payloadHash = HexSha256("");
  Scope s{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3", "20130524T000000Z"};
  EXPECT_EQ(CanonicalRequest(r, s.amzDate),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Signature(r, s), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  auto h = SignedHeaders(r, s);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(h[0].second.find(s.secretKey), std::string::npos);
}

TEST(SigV4Test, EncodingAndCanonicalQuery) {
  struct Case {
    const char* name;
    std::string in;
    bool encodeSlash;
    const char* out;
  } cases[] = {
      {"unreserved kept", "AZaz09-_.~", true, "AZaz09-_.~"},
      {"key keeps slashes", "hxc_1/rec/a b+c=d#.txt", false, "hxc_1/rec/a%20b%2Bc%3Dd%23.txt"},
      {"query encodes slashes", "a/b", true, "a%2Fb"},
      {"utf-8 bytes upper-case hex", "caf\xc3\xa9", false, "caf%C3%A9"},
      {"star and percent", "*%", false, "%2A%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UriEncode(c.in, c.encodeSlash), c.out);
  }
  EXPECT_EQ(CanonicalQuery({{"prefix", "c/r 1/"}, {"list-type", "2"}, {"continuation-token", "a+b="}, {"uploads", ""}}),
            "continuation-token=a%2Bb%3D&list-type=2&prefix=c%2Fr%201%2F&uploads=");
}

}  // namespace
}  // namespace ormund::filesystem::sigv4

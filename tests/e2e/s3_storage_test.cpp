// S3 storage against a local S3-compatible server (tests/e2e/s3/s3_server.js: s3rver on loopback,
// with every request's signature checked by an independent signer), in both addressing styles,
// and the records API serving its files from a bucket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "ormund/filesystem/s3_filesystem.h"
#include "ormund/filesystem/storage.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/stored_files.h"
#include "tests/testing/collections.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace e2e {
namespace {

namespace fsys = ormund::filesystem;
using nlohmann::json;
using ormund::Error;
using testing::HasSubstr;
using testing::Not;
using testing_util::ErrorIs;
using testing_util::IsOk;

constexpr char kAccessKey[] = "S3RVER";  // the test server's fixed account
constexpr char kSecretKey[] = "S3RVER";
// The bucket the server is started with, and the one every client here and the served program use.
constexpr char kBucket[] = "linkpipe-files";

// The test server with a fresh data folder (so a fresh bucket) for one test suite.
class S3Server {
 public:
  // Starts the server script under Node, then polls its stdout file every 50 ms, up to 200 times
  // (10 seconds), for a JSON object carrying the port; port_ stays 0 if none appears, and each
  // test's SetUp reports that.
  S3Server() {
    // The legacy provider: s3rver makes listing continuation tokens with DES.
    std::vector<std::string> args = {"--openssl-legacy-provider", LP_S3_TEST_SERVER, dir_.Join("data"), kBucket};
    std::filesystem::create_directories(dir_.Join("data"));
    pid_ = Spawn(dir_.path(), args, "", dir_.Join("out"), dir_.Join("err"), LP_NODE_BINARY);
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Parsing without exceptions lets an empty or half-written file count as not ready instead
      // of aborting the constructor.
      auto out = json::parse(ReadFile(dir_.Join("out")), nullptr, false);
      if (out.is_object() && out.contains("port")) port_ = out["port"].get<int>();
    }
  }
  // SIGTERM first with five seconds to exit, then SIGKILL and another wait so the child is reaped;
  // nothing is sent when Spawn gave no child.
  ~S3Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (WaitExit(pid_, std::chrono::seconds(5)) < 0) {
        ::kill(pid_, SIGKILL);
        WaitExit(pid_, std::chrono::seconds(5));
      }
    }
  }
  int port() const { return port_; }
  std::string Stderr() const { return ReadFile(dir_.Join("err")); }

  // Options of the bucket, path-style at 127.0.0.1 or virtual-host-style at s3.localhost (its
  // name mapped to loopback for this client only).
  fsys::S3StorageOptions Options(bool pathStyle) const {
    fsys::S3StorageOptions o;
    const std::string port = std::to_string(port_);
    o.s3.endpoint = pathStyle ? "http://127.0.0.1:" + port : "http://s3.localhost:" + port;
    o.s3.bucket = kBucket;
    o.s3.pathStyle = pathStyle;
    o.s3.accessKey = kAccessKey;
    o.s3.secretKey = kSecretKey;
    o.s3.requestTimeout = std::chrono::seconds(30);
    // The entry reads host:port:address for the name the client will ask for, e.g. with port 4569
    // it is linkpipe-files.s3.localhost:4569:127.0.0.1.
    if (!pathStyle) o.s3.resolve = {std::string(kBucket) + ".s3.localhost:" + port + ":127.0.0.1"};
    return o;
  }

 private:
  testing_util::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Deterministic for a given seed, so a failing comparison repeats; each byte is the low eight bits
// of one generator draw.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The parameter picks path style (true) or virtual-host style; one server serves the whole suite
// through the static pointer, made before the first test and deleted after the last.
class S3Storage : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { server_ = new S3Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Every test fails at once, with the server's stderr, when no port was read.
  void SetUp() override { ASSERT_NE(server_->port(), 0) << "the S3 test server did not start: " << server_->Stderr(); }

  // Returns null after recording the failure when the client could not be built, so callers ASSERT
  // on the pointer before using it.
  std::unique_ptr<fsys::S3FileSystem> open(fsys::S3StorageOptions o) {
    auto s3 = fsys::S3FileSystem::New(std::move(o));
    EXPECT_THAT(s3, IsOk());
    return s3.ok() ? std::move(*s3) : nullptr;
  }
  // Keys of each style apart, as both share the bucket.
  std::string key(const std::string& rest) const { return std::string(GetParam() ? "path" : "vhost") + "/" + rest; }

  static S3Server* server_;
};
S3Server* S3Storage::server_ = nullptr;

TEST_P(S3Storage, SmallFileWriteReadExistsDelete) {
  auto s3 = open(server_->Options(GetParam()));
  ASSERT_TRUE(s3);
  ASSERT_THAT(s3->Check(), IsOk());
  const std::string k = key("r1/hello world+x=y.txt");  // characters that must be encoded
  ASSERT_THAT(s3->Upload(k, "first"), IsOk());
  ASSERT_THAT(s3->Upload(k, "hello, world"), IsOk());  // replaces
  // The second upload's bytes come back, so uploading to an existing key overwrites it.
  EXPECT_EQ(*s3->Read(k), "hello, world");
  EXPECT_TRUE(*s3->Exists(k));
  auto info = s3->Stat(k);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->size, 12);
  EXPECT_FALSE(info->modTime.IsZero());
  std::string part;
  // Offset 7 and length 5 pick "world" out of "hello, world", which is also why the size above is
  // 12; the callback appends each piece and returns a default Error.
  ASSERT_THAT(s3->ReadRange(k, 7, 5, [&](std::string_view p) { part.append(p); return Error(); }), IsOk());
  EXPECT_EQ(part, "world");
  // An S3 file has no local path, so the call gives the empty string.
  EXPECT_EQ(s3->LocalPath(k), "");

  EXPECT_FALSE(*s3->Exists(key("r1/none")));
  EXPECT_THAT(s3->Read(key("r1/none")), ErrorIs(fsys::ErrNotFound));
  EXPECT_THAT(s3->Stat(key("r1/none")), ErrorIs(fsys::ErrNotFound));
  EXPECT_THAT(s3->Delete(k), IsOk());
  EXPECT_FALSE(*s3->Exists(k));
  // Deleting a key that is already gone reports ErrNotFound rather than succeeding.
  EXPECT_THAT(s3->Delete(k), ErrorIs(fsys::ErrNotFound));
  // A key that climbs out with ".." is refused by its text alone.
  EXPECT_THAT(s3->Upload("../x", "x"), testing_util::ErrorText(R"(invalid file key "../x")"));
}

// Above 5 MiB an upload goes in parts; reads come back whole and in ranges, chunk by chunk.
TEST_P(S3Storage, MultipartUploadAndRangedReads) {
  auto o = server_->Options(GetParam());
  // The 1 MiB read chunk sets how a ranged read is split into callback pieces.
  o.readChunk = 1 << 20;
  auto s3 = open(o);
  ASSERT_TRUE(s3);
  const std::string bytes = randomBytes((11 << 20) + 3, 7);  // three parts
  const std::string k = key("r2/big.bin");
  ASSERT_THAT(s3->Upload(k, bytes), IsOk());
  auto whole = s3->Read(k);
  ASSERT_THAT(whole, IsOk());
  EXPECT_TRUE(*whole == bytes) << "read back " << whole->size() << " bytes";
  EXPECT_EQ(s3->Stat(k)->size, static_cast<int64_t>(bytes.size()));

  // from is 5 MiB − 10 = 5242870 and length is 2 MiB + 21 = 2097173, so the range ends 11 bytes
  // past 7 MiB; in 1 MiB chunks that is 1 MiB, 1 MiB and 21 bytes, three pieces.
  const int64_t from = (5 << 20) - 10, length = (2 << 20) + 21;  // across a part boundary
  std::string got;
  int pieces = 0;
  ASSERT_THAT(s3->ReadRange(k, from, length, [&](std::string_view p) {
    got.append(p);
    ++pieces;
    return Error();
  }), IsOk());
  EXPECT_TRUE(got == bytes.substr(from, length));
  EXPECT_EQ(pieces, 3) << "one piece per chunk of 1 MiB";
  // Starting at the last byte and asking for two runs one byte past the end, which must fail.
  EXPECT_THAT(s3->ReadRange(k, static_cast<int64_t>(bytes.size()) - 1, 2, [](std::string_view) { return Error(); }),
              Not(IsOk()));
}

// A folder's keys go page by page; a folder whose name starts the same stays.
TEST_P(S3Storage, DeletePrefixAcrossListingPages) {
  auto o = server_->Options(GetParam());
  // With two keys per listing page, the five keys under c/r1 cannot come back in a single page.
  o.listPageSize = 2;
  auto s3 = open(o);
  ASSERT_TRUE(s3);
  for (int i = 0; i < 5; ++i) ASSERT_THAT(s3->Upload(key("c/r1/f" + std::to_string(i)), "x"), IsOk());
  ASSERT_THAT(s3->Upload(key("c/r10/kept"), "y"), IsOk());
  // The prefix has no trailing slash, yet c/r10/kept, whose name starts the same, must survive.
  EXPECT_THAT(s3->DeletePrefix(key("c/r1")), IsOk());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*s3->Exists(key("c/r1/f" + std::to_string(i)))) << i;
  EXPECT_TRUE(*s3->Exists(key("c/r10/kept")));
  EXPECT_THAT(s3->DeletePrefix(key("c/none/")), IsOk());
}

// Wrong credentials: the server's code and message, never the secret.
TEST_P(S3Storage, WrongKeysGiveTheServersErrorWithoutTheSecret) {
  // Each case breaks one credential; code is the S3 error code the server must answer with.
  struct Case {
    const char* name;
    std::string access, secret;
    const char* code;
  } cases[] = {
      {"wrong secret key", kAccessKey, "not-the-secret-0123456789", "SignatureDoesNotMatch"},
      {"unknown access key", "NOBODY", kSecretKey, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = server_->Options(GetParam());
    o.s3.accessKey = c.access;
    o.s3.secretKey = c.secret;
    auto s3 = open(o);
    ASSERT_TRUE(s3);
    Error err = s3->Upload(key("r3/a.txt"), "x");
    // The text carries the HTTP status, the server's code, the method and the key, e.g. "status
    // 403 SignatureDoesNotMatch: ".
    EXPECT_THAT(err.Text(), HasSubstr(std::string("status 403 ") + c.code + ": "));
    EXPECT_THAT(err.Text(), HasSubstr("s3: PUT " + key("r3/a.txt")));
    // As finds the typed S3 reply inside the error, so callers can branch on the code without
    // parsing text.
    const auto* reply = ormund::As<fsys::S3ErrorReply>(err);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, c.code);
    // Checked only where the case's secret is not the server's own.
    if (std::string(c.secret) != kSecretKey) EXPECT_THAT(err.Text(), Not(HasSubstr(c.secret)));
    // A refused read must not pass for a missing file.
    EXPECT_THAT(s3->Read(key("r3/a.txt")), Not(ErrorIs(fsys::ErrNotFound)));

    // OpenStorage checks the bucket while opening, so wrong keys already fail there, with the
    // bucket named in the message.
    fsys::StorageConfig cfg;
    cfg.s3 = o.s3;
    auto opened = fsys::OpenStorage(cfg, "unused");
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error().Text(), HasSubstr(std::string("checking the S3 bucket \"") + kBucket + "\": "));
  }
}

// Test names end in PathStyle or VirtualHost instead of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Addressing, S3Storage, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "PathStyle" : "VirtualHost"; });

// Each bad setting is reported by OpenStorage itself with an exact message. The no-bucket case
// also lacks keys yet reports the bucket, so the bucket is checked before the keys; the last case
// sets a directory in the first field next to the S3 settings.
TEST(S3StorageConfig, InvalidSettingsFailAtOnce) {
  struct Case {
    const char* name;
    fsys::StorageConfig cfg;
    const char* error;
  } cases[] = {
      {"no keys", {"", {"http://127.0.0.1:1", "b"}}, "s3: no access key or secret key given"},
      {"no bucket", {"", {"http://127.0.0.1:1", ""}}, "s3: no bucket given"},
      {"bad endpoint", {"", {"ftp://x", "b", "r", false, "a", "s"}}, R"(s3: invalid endpoint "ftp://x": expected http(s)://host[:port])"},
      {"both modes", {"/shared", {"http://127.0.0.1:1", "b"}}, "choose either a shared storage directory or S3 storage, not both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = fsys::OpenStorage(c.cfg, "unused");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Text(), c.error);
  }
}

// The server keeps a record's file in the bucket, serves it over HTTP (whole, streamed, and in
// ranges) and removes the record's folder with the record.
TEST(S3StorageServe, RecordFilesLiveInTheBucket) {
  // Unlike the suite above, this test runs its own S3 server and the real binary serving from it
  // in path style.
  S3Server s3server;
  ASSERT_NE(s3server.port(), 0) << s3server.Stderr();
  Workspace ws;
  CommandResult su = ws.Run({"superuser", "upsert", "admin@example.com", "1234567890"});
  ASSERT_EQ(su.exitCode, 0) << su.err;
  ::setenv("LINKPIPE_S3_ACCESS_KEY", kAccessKey, 1);
  ::setenv("LINKPIPE_S3_SECRET_KEY", kSecretKey, 1);
  // The keys go through the environment: they are set before Start because Spawn copies the
  // environment when it forks the child, and removed afterwards so later children do not inherit
  // them.
  ServerProcess server(ws, {"--s3-endpoint=http://127.0.0.1:" + std::to_string(s3server.port()),
                            std::string("--s3-bucket=") + kBucket, "--s3-path-style"});
  ASSERT_TRUE(server.Start());
  ::unsetenv("LINKPIPE_S3_ACCESS_KEY");
  ::unsetenv("LINKPIPE_S3_SECRET_KEY");
  const std::string base = server.BaseURL();
  const std::string token = SuperuserToken(base, "admin@example.com", "1234567890");

  HttpResponse link = Http("POST", base + "/api/collections/links/records", R"({"initial_url":"https://example.com/"})",
                           {"Content-Type: application/json"});
  ASSERT_EQ(link.status, 200) << link.body;
  const std::string bytes = randomBytes(300 * 1024, 3);  // past the size that is sent at once
  HttpResponse up = Http("POST", base + "/api/collections/fetched_files/records",
                         UploadBody(json::parse(link.body)["id"], bytes), {kUploadType, "Authorization: " + token});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = json::parse(up.body)["id"], name = json::parse(up.body)["file"];
  const std::string fileURL = base + "/api/files/fetched_files/" + id + "/" + name;

  HttpResponse whole = Http("GET", fileURL);
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes) << "got " << whole.body.size() << " bytes";
  // A whole-file reply announces the length, byte ranges, a modification time and an attachment
  // disposition.
  EXPECT_EQ(whole.headers["content-length"], std::to_string(bytes.size()));
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_FALSE(whole.headers["last-modified"].empty());
  EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=" + name);

  // Range bounds are inclusive, so 100000-100009 is ten bytes, and Content-Range gives the total
  // size after the slash.
  HttpResponse range = Http("GET", fileURL, "", {"Range: bytes=100000-100009"});
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == bytes.substr(100000, 10));
  EXPECT_EQ(range.headers["content-range"], "bytes 100000-100009/" + std::to_string(bytes.size()));
  // An open-ended range runs to the end of the file.
  HttpResponse big = Http("GET", fileURL, "", {"Range: bytes=1000-"});
  EXPECT_EQ(big.status, 206);
  EXPECT_TRUE(big.body == bytes.substr(1000));
  // A range starting beyond the file's size gets 416.
  EXPECT_EQ(Http("GET", fileURL, "", {"Range: bytes=999999999-"}).status, 416);

  // In the bucket, not in the data directory.
  auto s3 = fsys::S3FileSystem::New(s3server.Options(true));
  ASSERT_THAT(s3, IsOk());
  // A separate path-style client looks in the bucket directly; the key has the local storage
  // layout of collection id, record id and stored name.
  const std::string key = testing_util::kFetchedFilesId + "/" + id + "/" + name;
  EXPECT_TRUE(*(*s3)->Exists(key));
  // With S3 configured, the data directory gets no storage folder at all.
  EXPECT_FALSE(std::filesystem::exists(ws.DataDir() + "/storage"));

  HttpResponse del = Http("DELETE", base + "/api/collections/fetched_files/records/" + id, "", {"Authorization: " + token});
  ASSERT_EQ(del.status, 204) << del.body;
  bool gone = false;  // the record's folder is removed after the commit, in the background
  // Polls up to 100 times at 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !*(*s3)->Exists(key);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(Http("GET", fileURL).status, 404);
}

}  // namespace
}  // namespace e2e

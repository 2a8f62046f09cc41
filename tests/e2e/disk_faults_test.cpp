// A data directory that fills up or turns read-only under the running server: writes fail with a
// clear error reply and leave nothing half-written, reads go on, and writes succeed again once
// space is freed or the directory is writable again, without a restart. The data directory is a
// small tmpfs that the test mounts, so it needs root; it skips otherwise. The data files turning
// read-only under open handles (which the kernel will not do to a mounted tmpfs) are shown with
// the server's read-only switch, which fails every write below SQLite while a file exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/e2e/stored_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// A tmpfs of `size` over dir for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Turns sub (a folder inside) read-only or writable again: a read-only bind mount of itself.
  // (The whole file system cannot be remounted read-only while SQLite holds its files open for
  // writing: the kernel answers EBUSY.)
  bool SetReadOnly(const std::string& sub, bool ro) {
    const std::string path = dir_ + sub;
    if (ro) {
      fs::create_directories(path);
      if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
      return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    return umount2(path.c_str(), MNT_DETACH) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

HttpResponse CreateLink(const ServerProcess& server, const std::string& blob = "") {
  json body{{"initial_url", "https://example.com/a"}};
  if (!blob.empty()) body["phase_results"] = {{"blob", blob}};
  return Http("POST", server.BaseURL() + "/api/collections/links/records", body.dump(),
              {"Content-Type: application/json"});
}
HttpResponse Upload(const ServerProcess& server, const std::string& token, const std::string& linkId,
                    size_t bytes) {
  return Http("POST", server.BaseURL() + "/api/collections/fetched_files/records",
              UploadBody(linkId, std::string(bytes, 'u')), {kUploadType, "Authorization: " + token});
}
// Reads that must keep working whatever happens to writes.
void ExpectReadsServed(const ServerProcess& server) {
  EXPECT_EQ(Http("GET", server.BaseURL() + "/api/health").status, 200);
  HttpResponse list = Http("GET", server.BaseURL() + "/api/collections/links/records?perPage=2&fields=id");
  EXPECT_EQ(list.status, 200) << list.body;
}
void ExpectErrorReply(const HttpResponse& r) {
  EXPECT_EQ(r.status, 400) << r.body;
  json j = json::parse(r.body, nullptr, false);
  EXPECT_EQ(j.value("status", 0), 400) << r.body;
  EXPECT_FALSE(j.value("message", "").empty()) << r.body;
}
void ExpectIntegrity(const Workspace& ws) {
  for (const char* db : {"/data.db", "/auxiliary.db"}) {
    Rows ok = Query(ws.DataDir() + db, "PRAGMA integrity_check");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0][0], "ok") << db;
  }
}

class DiskFaults : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small file system for the data directory";
    disk = std::make_unique<SmallDisk>(ws.DataDir(), "16m");
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->error();
    ASSERT_EQ(ws.Run({"superuser", "upsert", "disk@example.com", "disk-test-password"}).exitCode, 0);
    ASSERT_TRUE(server.Start());
    token = SuperuserToken(server.BaseURL(), "disk@example.com", "disk-test-password");
    ASSERT_FALSE(token.empty());
  }
  void TearDown() override {
    if (disk && disk->mounted()) server.Stop();
  }

  HttpResponse createLink(const std::string& blob = "") { return CreateLink(server, blob); }
  HttpResponse upload(const std::string& linkId, size_t bytes) { return Upload(server, token, linkId, bytes); }
  void expectReadsServed() { ExpectReadsServed(server); }
  static void expectErrorReply(const HttpResponse& r) { ExpectErrorReply(r); }

  Workspace ws;
  std::unique_ptr<SmallDisk> disk;
  ServerProcess server{ws, {"--dev"}};
  std::string token;
};

TEST_F(DiskFaults, FullDisk) {
  HttpResponse first = createLink();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string linkId = json::parse(first.body)["id"];
  // Room that the test can give back later.
  const std::string filler = ws.DataDir() + "/filler";
  { std::ofstream(filler) << std::string(6 << 20, 'f'); }

  // Fill the disk with large uploads and large links until writes are refused.
  HttpResponse refusedUpload, refusedCreate;
  for (int i = 0; i < 40 && refusedUpload.status != 400; ++i) refusedUpload = upload(linkId, 1 << 20);
  for (int i = 0; i < 40 && refusedCreate.status != 400; ++i) refusedCreate = createLink(std::string(256 << 10, 'x'));
  std::printf("full disk: upload answered %ld %s", refusedUpload.status, refusedUpload.body.c_str());
  std::printf("full disk: create answered %ld %s", refusedCreate.status, refusedCreate.body.c_str());
  expectErrorReply(refusedUpload);
  expectErrorReply(refusedCreate);
  expectReadsServed();
  CheckFilesMatchRecords(ws);  // no partial file, no record without its file
  EXPECT_THAT(server.Stdout(), HasSubstr("full")) << "the cause reaches the log";

  // Space freed: writes succeed again, same process.
  fs::remove(filler);
  HttpResponse again = createLink();
  EXPECT_EQ(again.status, 200) << again.body;
  HttpResponse up = upload(linkId, 1000);
  EXPECT_EQ(up.status, 200) << up.body;
  expectReadsServed();
  CheckFilesMatchRecords(ws);
  ExpectIntegrity(ws);
}

TEST_F(DiskFaults, ReadOnlyFileStorage) {
  HttpResponse first = createLink();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string linkId = json::parse(first.body)["id"];
  const size_t filesBefore = CheckFilesMatchRecords(ws).size();

  ASSERT_TRUE(disk->SetReadOnly("/storage", true)) << std::strerror(errno);
  HttpResponse up = upload(linkId, 1000);
  std::printf("read-only storage: upload answered %ld %s", up.status, up.body.c_str());
  expectErrorReply(up);
  expectReadsServed();
  EXPECT_EQ(CheckFilesMatchRecords(ws).size(), filesBefore) << "no record without its file";

  ASSERT_TRUE(disk->SetReadOnly("/storage", false)) << std::strerror(errno);
  HttpResponse again = createLink();
  EXPECT_EQ(again.status, 200) << again.body;
  HttpResponse upAgain = upload(linkId, 1000);
  EXPECT_EQ(upAgain.status, 200) << upAgain.body;
  CheckFilesMatchRecords(ws);
}

// The data files turn read-only while the server runs (every write, truncation and sync of
// SQLite fails, as after a read-only remount), then writable again.
TEST(ReadOnlyDataFiles, WritesRefusedReadsServedThenWritesAgain) {
  Workspace ws;
  const std::string readOnly = ws.Root() + "/data-read-only";
  ASSERT_EQ(setenv("ORMUND_READONLY_SWITCH", readOnly.c_str(), 1), 0);
  ServerProcess server{ws, {"--dev"}};
  ASSERT_EQ(ws.Run({"superuser", "upsert", "ro@example.com", "read-only-test-password"}).exitCode, 0);
  const bool started = server.Start();
  unsetenv("ORMUND_READONLY_SWITCH");
  ASSERT_TRUE(started);
  const std::string token = SuperuserToken(server.BaseURL(), "ro@example.com", "read-only-test-password");
  ASSERT_FALSE(token.empty());
  HttpResponse first = CreateLink(server);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string linkId = json::parse(first.body)["id"];
  ASSERT_EQ(Upload(server, token, linkId, 1000).status, 200);
  const size_t filesBefore = CheckFilesMatchRecords(ws).size();

  { std::ofstream(readOnly) << "on"; }
  HttpResponse create = CreateLink(server);
  HttpResponse up = Upload(server, token, linkId, 1000);
  HttpResponse update = Http("PATCH", server.BaseURL() + "/api/collections/links/records/" + linkId,
                             R"({"status":"failed"})", {"Content-Type: application/json", "Authorization: " + token});
  std::printf("read-only data files: create answered %ld %s", create.status, create.body.c_str());
  std::printf("read-only data files: upload answered %ld %s", up.status, up.body.c_str());
  ExpectErrorReply(create);
  ExpectErrorReply(up);
  ExpectErrorReply(update);
  ExpectReadsServed(server);
  EXPECT_EQ(CheckFilesMatchRecords(ws).size(), filesBefore) << "no file without its record";
  EXPECT_THAT(server.Stdout(), HasSubstr("disk I/O error")) << "the cause reaches the log";

  fs::remove(readOnly);
  HttpResponse again = CreateLink(server);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Upload(server, token, linkId, 1000).status, 200);
  HttpResponse view = Http("GET", server.BaseURL() + "/api/collections/links/records/" + linkId);
  EXPECT_THAT(view.body, HasSubstr("\"status\":\"\"")) << "the refused update left nothing";
  ExpectReadsServed(server);
  EXPECT_EQ(CheckFilesMatchRecords(ws).size(), filesBefore + 1);
  server.Stop();
  ExpectIntegrity(ws);
}

}  // namespace
}  // namespace e2e

// The public directory route and the file reply, served over loopback.
#include "ormund/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ormund/http/errors.h"
#include "ormund/http/middlewares.h"
#include "ormund/log/logger.h"
#include "tests/ormund/http/test_server.h"
#include "tests/testing/vectors.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::http {
namespace {

using http_test::Do;
using http_test::Response;
namespace fs = std::filesystem;

// Collects the message text of every log entry the logger writes, so tests can check which
// requests were logged.
class CaptureSink : public log::Sink {
 public:
  // Appends each entry's message in batch order and always reports success; the lock guards
  // messages_ against a concurrent Take.
  Error Write(std::span<const log::Entry> batch) override {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& e : batch) messages_.push_back(e.message);
    return {};
  }
  Error DeleteOlderThan(Time) override { return {}; }
  // Hands the collected messages to the caller by moving the vector out under the same lock that
  // Write uses.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::move(messages_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Creates any missing parent directories first, so nested paths such as "sp ace/f.txt" or
// "vec/file" can be written in one call.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Builds n bytes of printable ASCII that cycle through 94 characters: byte 0 is '!', byte 93 is
// '~', byte 94 is '!' again.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + i % 94);
  return s;
}

// The content of a file handed out by a reader in small pieces, as remote storage serves it.
Content readerContent(const std::string& path) {
  struct stat st {};
  // A failed stat is reported but does not stop the test, and the content is then built from the
  // zeroed struct.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  Content c;
  c.name = fs::path(path).filename();
  c.size = static_cast<int64_t>(st.st_size);
  // Converts the file's modification time to nanoseconds so Last-Modified matches what ServeFile
  // reports for the same file.
  c.modTime = Time::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  // Each call opens the file anew and seeks to offset, then passes the requested bytes to sink in
  // pieces; an error from sink stops the loop and is returned as is.
  c.read = [path](int64_t offset, int64_t length, const std::function<Error(std::string_view)>& sink) -> Error {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string buf;
    while (length > 0) {
      // Pieces are at most 1000 bytes: a length of 2500 is sent as 1000, 1000 and 500.
      buf.resize(static_cast<size_t>(std::min<int64_t>(length, 1000)));
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // A file shorter than offset plus length gives an error instead of a partial piece.
      if (in.gcount() != static_cast<std::streamsize>(buf.size())) return Error::New("short read");
      if (Error e = sink(buf)) return e;
      length -= static_cast<int64_t>(buf.size());
    }
    return Error();
  };
  return c;
}

// Builds a public directory that holds an index, plain files, a subdirectory with its own index, a
// path with a space, an empty directory, symlinks inside and outside it, a large file and a FIFO,
// then serves it over a loopback TestServer.
class PublicFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("hx_public");
    writeFile(root_ + "/index.html", "<html>root index</html>");
    writeFile(root_ + "/a.txt", "hello a");
    writeFile(root_ + "/myindex.html", "<p>mine</p>");
    writeFile(root_ + "/docs/index.html", "<p>docs</p>");
    writeFile(root_ + "/docs/x.txt", "x");
    writeFile(root_ + "/sp ace/f.txt", "spaced");
    // A directory without index.html, to check that it answers not found rather than a listing.
    fs::create_directories(root_ + "/empty");
    writeFile(tmp_.Join("secret.txt"), "top secret");
    // Points to a file outside the public root; the request for /link must not reach it.
    fs::create_symlink("../secret.txt", root_ + "/link");
    // A link to the temporary directory that contains secret.txt, so /dirlink/secret.txt would
    // leave the root through it.
    fs::create_symlink(tmp_.path(), root_ + "/dirlink");
    // A relative link that stays inside the root and is expected to be served like a.txt.
    fs::create_symlink("a.txt", root_ + "/ok.txt");
    // 300 KiB (307200 bytes), the size that the range tests and Content-Range values use.
    writeFile(root_ + "/big.bin", pattern(300 * 1024));
    // A non-regular file, which the routes test expects to be answered as not found.
    mkfifo((root_ + "/fifo").c_str(), 0600);

    log::Options lo;
    lo.sink = sink_;
    lo.cleanupJob = false;
    logger_ = std::make_unique<log::Logger>(lo);
    ChainOptions co;
    co.logger = logger_.get();
    // Installs the standard middleware chain with the capturing logger; the X-Frame-Options check
    // in HeadersRangesAndLogging shows that the chain ran.
    UseStandardChain(router_, co);
    router_.GET("/api/health", [](RequestEvent& ev) { return ev.JSON(200, R"({"message":"API is healthy."})"); });
    // Echoes the X-Etag request header back as the ETag response header, so each vector case can
    // choose the server's ETag.
    router_.GET("/vec", [this](RequestEvent& ev) {
      std::string etag(ev.Header("X-Etag"));
      if (!etag.empty()) ev.ResponseHeaders().Set("ETag", etag);
      return ServeFile(ev, tmp_.Join("vec"), "file");
    });
    // The same content through a reader: /vecread as /vec, /bigread as /big.bin.
    router_.GET("/vecread", [this](RequestEvent& ev) {
      std::string etag(ev.Header("X-Etag"));
      if (!etag.empty()) ev.ResponseHeaders().Set("ETag", etag);
      return ServeContent(ev, readerContent(tmp_.Join("vec/file")));
    });
    router_.GET("/bigread", [this](RequestEvent& ev) { return ServeContent(ev, readerContent(root_ + "/big.bin")); });
    // A public directory that does not exist, so every request under /nodir is answered as not
    // found.
    router_.GET("/nodir/{path...}", PublicDirectoryHandler(tmp_.Join("no-such-dir")));
    // Catches any GET path not matched by the routes above; other methods fall through to the
    // router's own not-found reply.
    router_.GET("/{path...}", PublicDirectoryHandler(root_));
    // The routes must build before the server starts; an assertion failure stops SetUp.
    ASSERT_THAT(router_.Build(), testing_util::IsOk());
    server_ = std::make_unique<http_test::TestServer>(router_);
  }

  // Flushes the logger first so that entries still buffered reach the sink before it is emptied.
  std::vector<std::string> logged() {
    EXPECT_THAT(logger_->Flush(), testing_util::IsOk());
    return sink_->Take();
  }

  int port() { return server_->port(); }

  testing_util::TempDir tmp_;
  std::string root_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<log::Logger> logger_;
  Router router_;
  std::unique_ptr<http_test::TestServer> server_;
};

// The JSON body of the not-found reply from the public directory handler, trailing newline
// included.
const char* kFileNotFound = "{\"data\":{},\"message\":\"File not found.\",\"status\":404}\n";

TEST_F(PublicFilesTest, Routes) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // For 301 the body must be empty and the Location header is compared instead.
    const char* bodyOrLocation;  // the body, or for 301 the Location
  } cases[] = {
      {"GET", "/", 200, "<html>root index</html>"},
      {"GET", "/index.html", 301, "/"},
      {"GET", "/docs/index.html", 301, "/docs/"},
      {"GET", "/docs", 301, "/docs/"},
      {"GET", "/docs?x=1", 301, "/docs/"},
      {"GET", "/docs/", 200, "<p>docs</p>"},
      {"GET", "/empty", 301, "/empty/"},
      {"GET", "/empty/", 404, kFileNotFound},
      {"GET", "/a.txt/", 301, "/a.txt"},
      {"GET", "/a.txt", 200, "hello a"},
      {"GET", "/myindex.html", 200, "<p>mine</p>"},
      {"GET", "/sp%20ace", 301, "/sp%20ace/"},
      {"GET", "/sp%20ace/f.txt", 200, "spaced"},
      {"GET", "/missing.html", 404, kFileNotFound},
      {"GET", "/api/nothing-here", 404, kFileNotFound},
      {"POST", "/api/nothing-here", 404, "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n"},
      {"GET", "/api/custom/links/x/phase/advance", 404, kFileNotFound},
      {"GET", "/a/../b", 301, "/b"},
      {"GET", "/nodir/a.txt", 404, kFileNotFound},
      {"GET", "/ok.txt", 200, "hello a"},
      {"GET", "/fifo", 404, kFileNotFound},
      // Attempts to leave the directory, encoded or not.
      {"GET", "/%2e%2e/secret.txt", 404, kFileNotFound},
      {"GET", "/..%2fsecret.txt", 404, kFileNotFound},
      {"GET", "/docs/..%2f..%2fsecret.txt", 404, kFileNotFound},
      {"GET", "/..%5csecret.txt", 404, kFileNotFound},
      {"GET", "/%2e%2e", 404, kFileNotFound},
      {"GET", "/link", 404, kFileNotFound},
      {"GET", "/dirlink/secret.txt", 404, kFileNotFound},
      {"GET", "/a.txt%00.png", 404, kFileNotFound},
      {"GET", "/%2fetc/passwd", 404, kFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Each case opens a fresh connection and closes it with Connection: close.
    Response r = Do(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.headers.Get("Location"), c.bodyOrLocation);
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body, c.bodyOrLocation);
    }
    // No reply, not even an error body, may contain any of the secret file's text.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

TEST_F(PublicFilesTest, HeadersRangesAndLogging) {
  (void)logged();
  // a.txt holds 7 bytes ("hello a"), hence the Content-Length below.
  Response r = Do(port(), "GET", "/a.txt");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.Get("Content-Length"), "7");
  EXPECT_FALSE(r.headers.Get("Last-Modified").empty());
  EXPECT_FALSE(r.headers.Has("Cache-Control"));
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "SAMEORIGIN");  // the chain ran

  // The range is inclusive, so bytes 0 to 9 give the 10 characters "<html>root".
  r = Do(port(), "GET", "/", {"Range: bytes=0-9"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "<html>root");
  EXPECT_EQ(r.body.size(), 10u);

  r = Do(port(), "HEAD", "/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Length"), "7");

  // HEAD to a missing file is answered 404 and logged, which is why it is the first message
  // expected below.
  r = Do(port(), "HEAD", "/missing.html");
  EXPECT_EQ(r.status, 404);

  // Successful replies and redirects are not logged; not-found replies are.
  Do(port(), "GET", "/index.html");
  // The redirect from /index.html logs nothing, so only the two 404 requests appear, in the order
  // they were sent.
  Do(port(), "GET", "/missing.html");
  auto messages = logged();
  EXPECT_EQ(messages, (std::vector<std::string>{"HEAD /missing.html", "GET /missing.html"}));
}

TEST_F(PublicFilesTest, LargeFilesAreStreamed) {
  const std::string big = pattern(300 * 1024);
  Response r = Do(port(), "GET", "/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(r.body == big);

  // Both ends are inclusive: 100000 to 299999 is 200000 bytes, against a total of 307200.
  r = Do(port(), "GET", "/big.bin", {"Range: bytes=100000-299999"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers.Get("Content-Range"), "bytes 100000-299999/307200");
  EXPECT_TRUE(r.body == big.substr(100000, 200000));

  // Two ranges in one request produce a multipart/byteranges reply.
  r = Do(port(), "GET", "/big.bin", {"Range: bytes=0-99999,200000-299999"});
  EXPECT_EQ(r.status, 206);
  std::string ct(r.headers.Get("Content-Type"));
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u);
  // 31 is the length of "multipart/byteranges; boundary=", so the rest of the value is the
  // boundary.
  std::string boundary = ct.substr(31);
  // The declared length must equal the body that was actually received, boundaries and part
  // headers included.
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-99999/307200\r\nContent-Type: application/octet-stream\r\n\r\n" +
                     big.substr(0, 100000) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes 200000-299999/307200\r\nContent-Type: application/octet-stream\r\n\r\n" +
                     big.substr(200000, 100000) + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(r.body == want);
}

TEST_F(PublicFilesTest, MissingRemovedAndReplacedDirectory) {
  EXPECT_EQ(Do(port(), "GET", "/a.txt").status, 200);
  // The root is removed while the server keeps running; the handler must then answer not found
  // instead of failing.
  fs::remove_all(root_);
  EXPECT_EQ(Do(port(), "GET", "/").body, kFileNotFound);
  EXPECT_EQ(Do(port(), "GET", "/a.txt").status, 404);
  // Other routes are not affected by the missing directory.
  EXPECT_EQ(Do(port(), "GET", "/api/health").status, 200);
  // Recreating the root is enough for its new files to be served, while a.txt stays gone because
  // it was not written again.
  writeFile(root_ + "/new.txt", "new dir");
  EXPECT_EQ(Do(port(), "GET", "/new.txt").body, "new dir");
  EXPECT_EQ(Do(port(), "GET", "/a.txt").status, 404);
}

// The content reply against the shared reference cases.
TEST_F(PublicFilesTest, ServeContentVectors) {
  auto cases = testing_util::LoadVectors("serve_content.json");
  // The shared vector file is optional; without it the test is skipped rather than failed.
  if (!cases) GTEST_SKIP() << "shared/vectors/serve_content.json not found";
  const std::string file = tmp_.Join("vec/file");
  // A 100-byte file served both by /vec and through the reader by /vecread.
  writeFile(file, pattern(100));
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1710506096;  // 2024-03-15 12:34:56.789 UTC
  times[0].tv_nsec = times[1].tv_nsec = 789000000;
  // Sets both access and modification time so that Last-Modified matches the value in the vectors.
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  // Only these headers are compared against each case; others set by the chain are ignored.
  const char* compared[] = {"Content-Type", "Content-Range", "Content-Length", "Accept-Ranges", "Last-Modified", "ETag"};
  int n = 0;
  // Each case twice: from the file, and from the same bytes handed out by a reader.
  for (const char* path : {"/vec", "/vecread"})
  for (const auto& c : *cases) {
    const std::string note = c.value("note", "");
    const std::string method = c["method"];
    std::vector<std::string> headers;
    // The request headers of each case are sent unchanged as "Name: value" lines.
    for (const auto& [k, v] : c["headers"].items()) headers.push_back(k + ": " + v.get<std::string>());
    std::string etag = c["server_etag"];
    // An empty server_etag sends no X-Etag, so the handler sets no ETag for that case.
    if (!etag.empty()) headers.push_back("X-Etag: " + etag);
    SCOPED_TRACE(std::string(path) + " " + std::to_string(n++) + " " + c["category"].get<std::string>() + " " + method + " " + c["headers"].dump());
    // Cases whose note mentions a zero-length suffix expect 416 here, whatever the vector says.
    if (note.find("zero-length suffix") != std::string::npos) {
      // Open in the reference; RFC 9110 makes it unsatisfiable, which is what we answer.
      Response r = Do(port(), method, path, headers);
      EXPECT_EQ(r.status, 416);
      continue;
    }
    Response r = Do(port(), method, path, headers);
    EXPECT_EQ(r.status, c["status"].get<int>());
    const auto& want = c["response_headers"];
    const bool multipart = c.value("multipart", false);
    for (const char* h : compared) {
      SCOPED_TRACE(h);
      // When a case has a note, the date and ETag headers are not compared.
      if (!note.empty() && (std::string(h) == "Last-Modified" || std::string(h) == "ETag")) continue;
      // The multipart length depends on the random boundary, so it cannot match the vector.
      if (multipart && std::string(h) == "Content-Length") continue;
      if (!want.contains(h)) {
        EXPECT_FALSE(r.headers.Has(h)) << r.headers.Get(h);
      } else if (multipart && std::string(h) == "Content-Type") {
        EXPECT_EQ(std::string(r.headers.Get(h)).rfind(want[h].get<std::string>(), 0), 0u) << r.headers.Get(h);
      } else {
        EXPECT_EQ(r.headers.Get(h), want[h].get<std::string>());
      }
    }
    if (!multipart) {
      EXPECT_TRUE(r.body == testing_util::DecodeBase64(c.value("body_b64", ""))) << r.body;
      continue;
    }
    // A HEAD multipart reply must have no body at all.
    if (method == "HEAD") {
      EXPECT_EQ(r.body, "");
      continue;
    }
    // Strips the 31-byte "multipart/byteranges; boundary=" prefix to get this reply's boundary.
    std::string boundary = std::string(r.headers.Get("Content-Type")).substr(31);
    std::string expected;
    bool first = true;
    // Rebuilds the body with the reply's own boundary: the first delimiter has no leading CRLF,
    // each later one does.
    for (const auto& p : c["parts"]) {
      expected += (first ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + p["content_range"].get<std::string>() +
                  "\r\nContent-Type: " + p["content_type"].get<std::string>() + "\r\n\r\n" +
                  testing_util::DecodeBase64(p["body_b64"]);
      first = false;
    }
    // The closing delimiter ends with "--" and a final CRLF.
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_TRUE(r.body == expected) << r.body;
  }
}

// A large reply through a reader is streamed as the pieces come, with its length, whole or in a
// range, and matches the file reply byte for byte.
TEST_F(PublicFilesTest, LargeContentFromAReaderIsStreamedWithItsLength) {
  const std::string big = pattern(300 * 1024);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"whole", {}, 200, big},
      {"open range", {"Range: bytes=1000-"}, 206, big.substr(1000)},
      {"small range", {"Range: bytes=5-14"}, 206, big.substr(5, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Do(port(), "GET", "/bigread", c.headers);
    // The same request to the file route gives the reference headers for the reader reply.
    Response file = Do(port(), "GET", "/big.bin", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.body) << r.body.size();
    // A reply through the reader still carries an exact Content-Length: 307200 bytes whole, 306200
    // for "1000-", 10 for "5-14".
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.body.size()));
    for (const char* h : {"Content-Type", "Content-Range", "Accept-Ranges", "Last-Modified"}) {
      EXPECT_EQ(r.headers.Get(h), file.headers.Get(h)) << h;
    }
  }
}

}  // namespace
}  // namespace ormund::http

#include "internal/fetcher/direct_access/phase_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/fetcher/direct_access/fetcher.h"
#include "internal/fetcher/registry.h"
#include "tests/internal/fetcher/direct_access/tls_origin.h"
#include "tests/testing/origin_server.h"
#include "tests/testing/matchers.h"
#include "tests/testing/not_a_link.h"

namespace fetcher::direct_access {
namespace {

using testing::StartsWith;
using testing_util::ErrorText;
using testing_util::IsOk;
using testing_util::OriginServer;

// Answers like the record store for the cases the fetch phase meets.
class MemoryFileStore : public fetched_file::Store {
 public:
  struct Saved {
    std::string linkID, bytes, filename;
  };
  ormund::Result<std::string> Create(const std::string& linkID, std::string bytes,
                                     const std::string& filename) override {
    if (bytes.empty()) return ormund::Error::New("cannot create an empty file");
    if (bytes.size() > 5242880) {
      return ormund::Error::New("file: Failed to upload " + filename +
                                " - the maximum allowed file size is 5242880 bytes..");
    }
    std::lock_guard lock(mu);
    saved.push_back({linkID, std::move(bytes), filename});
    return "file" + std::to_string(saved.size());
  }
  ormund::Result<fetched_file::FetchedFile> Get(const std::string&) override {
    return ormund::Error::New("sql: no rows in result set");
  }
  ormund::Result<std::vector<fetched_file::FetchedFile>> GetByLink(const std::string&) override {
    return std::vector<fetched_file::FetchedFile>{};
  }
  ormund::Error Delete(const std::string&) override { return ormund::Error(); }

  std::mutex mu;
  std::vector<Saved> saved;
};

processor::ExecutorResult runFetch(const std::shared_ptr<MemoryFileStore>& store,
                                   const std::string& url, processor::Json results = nullptr) {
  links::Link l;
  l.ID = "link00000000001";
  l.InitialURL = url;
  if (!results.is_null()) l.SetPhaseResults(results);
  return makeFetchExecutor(store)->Execute(l);
}

// /r/<n> redirects n more times before answering "end".
std::string origin(const OriginServer::Request& r) {
  const std::string& t = r.target;
  if (t == "/hello") return OriginServer::Reply(200, "hello");
  if (t == "/404") return OriginServer::Reply(404, "missing");
  if (t == "/204") return OriginServer::Reply(204, "");
  if (t == "/empty") return OriginServer::Reply(200, "");
  if (t == "/exact") return OriginServer::Reply(200, std::string(5242880, 'a'));
  if (t == "/over") return OriginServer::Reply(200, std::string(5242881, 'a'));
  if (t == "/gzip") return OriginServer::Reply(200, testing_util::Gzip("decoded page"), {"Content-Encoding: gzip"});
  if (t == "/to-file") return OriginServer::Reply(302, "", {"Location: file:///etc/passwd"});
  if (t == "/cut") {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\nshort");
  }
  if (t.rfind("/r/", 0) == 0) {
    int n = std::stoi(t.substr(3));
    if (n == 0) return OriginServer::Reply(200, "end");
    return OriginServer::Reply(301, "", {"Location: /r/" + std::to_string(n - 1)});
  }
  return OriginServer::Reply(500, "");
}

TEST(FetchPhase, StoresThePageAndReportsTheFile) {
  OriginServer server(origin);
  auto store = std::make_shared<MemoryFileStore>();
  auto result = runFetch(store, server.URL("/hello"),
                         processor::Json{{"fetcher_config", {{"headers", {{"X-Custom", "1"}}}}}});
  ASSERT_THAT(result.Error, IsOk());
  ASSERT_TRUE(result.Data.has_value());
  EXPECT_EQ(*result.Data, (processor::Json{{"file_ids", {"file1"}}, {"file_count", 1},
                                           {"primary_id", "file1"}}));
  ASSERT_EQ(store->saved.size(), 1u);
  EXPECT_EQ(store->saved[0].linkID, "link00000000001");
  EXPECT_EQ(store->saved[0].bytes, "hello");
  EXPECT_EQ(store->saved[0].filename, "page.html");
  // The configuration changes nothing in the request.
  auto req = server.requests().at(0);
  EXPECT_FALSE(req.Has("x-custom"));
  EXPECT_EQ(req.headers.size(), 3u);
}

TEST(FetchPhase, OutcomesByReply) {
  OriginServer server(origin);
  struct Case {
    std::string path;
    std::string error;  // "" for success; a trailing "*" matches a prefix
    size_t storedBytes = 0;
  } cases[] = {
      {"/404", "direct fetch failed: unexpected status: 404"},
      {"/204", "direct fetch failed: unexpected status: 204"},
      {"/empty", "direct fetch failed: saving file: cannot create an empty file"},
      {"/exact", "", 5242880},
      {"/over",
       "direct fetch failed: saving file: file: Failed to upload page.html - the maximum allowed "
       "file size is 5242880 bytes.."},
      {"/gzip", "", 12},
      {"/r/9", "", 3},
      {"/r/10", "direct fetch failed: fetching url: *"},
      {"/to-file", "direct fetch failed: fetching url: *"},
      {"/cut", "direct fetch failed: reading response: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto store = std::make_shared<MemoryFileStore>();
    auto result = runFetch(store, server.URL(c.path));
    if (c.error.empty()) {
      ASSERT_THAT(result.Error, IsOk());
      ASSERT_EQ(store->saved.size(), 1u);
      EXPECT_EQ(store->saved[0].bytes.size(), c.storedBytes);
      continue;
    }
    EXPECT_FALSE(result.Data.has_value());
    if (c.error.back() == '*') {
      EXPECT_THAT(result.Error.Text(), StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_THAT(result.Error, ErrorText(c.error));
    }
    EXPECT_TRUE(store->saved.empty());
  }
}

TEST(FetchPhase, BadAddresses) {
  auto store = std::make_shared<MemoryFileStore>();
  struct Case {
    std::string url, prefix;
  } cases[] = {
      {"http://host/a\tb", "direct fetch failed: creating request: parse \"http://host/a\\tb\": "},
      {"http://host/%zz", "direct fetch failed: creating request: parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"example.com/page", "direct fetch failed: fetching url: "},
      {"ftp://127.0.0.1/file", "direct fetch failed: fetching url: "},
      {"file:///etc/passwd", "direct fetch failed: fetching url: "},
      {"", "direct fetch failed: fetching url: "},
      {"http://127.0.0.1:99999999999/", "direct fetch failed: fetching url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = runFetch(store, c.url);
    EXPECT_THAT(result.Error.Text(), StartsWith(c.prefix));
  }
  EXPECT_TRUE(store->saved.empty());
}

TEST(FetchPhase, UnverifiableCertificateIsAFetchingError) {
  auto store = std::make_shared<MemoryFileStore>();
  testing_util::TLSOrigin origin;  // self-signed: unknown to the system's bundle
  auto result = runFetch(store, origin.URL("/page"));
  EXPECT_THAT(result.Error.Text(), StartsWith("direct fetch failed: fetching url: "));
  EXPECT_TRUE(store->saved.empty());
}

TEST(FetchPhase, RefusesRecordsThatAreNotLinks) {
  testing_util::NotALink record;
  auto result = makeFetchExecutor(std::make_shared<MemoryFileStore>())->Execute(record);
  EXPECT_THAT(result.Error, ErrorText("direct fetch failed: record other is not a link"));
}

TEST(DirectAccessFetcher, PhasesExecutorsAndRegistration) {
  DirectAccess f;
  EXPECT_EQ(f.Name(), "direct_access");
  auto phases = f.Phases();
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].Name, "fetch");
  EXPECT_TRUE(phases[0].Dependencies.empty());
  auto store = std::make_shared<MemoryFileStore>();
  EXPECT_THAT(f.GetExecutor("fetch", store), IsOk());
  EXPECT_THAT(f.GetExecutor("download", store), ErrorText("unknown phase: download"));
  EXPECT_THAT(f.GetExecutor("Fetch", store), ErrorText("unknown phase: Fetch"));

  EnsureRegistered();
  auto found = fetcher::Get("direct_access");
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ((*found)->Name(), "direct_access");
  EXPECT_THAT(fetcher::Get("Direct_Access"), ErrorText("fetcher not found: Direct_Access"));
}

}  // namespace
}  // namespace fetcher::direct_access

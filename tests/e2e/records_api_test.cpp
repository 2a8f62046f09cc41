// The records API, auth and file routes through the real binary, over the collections that the
// program's migrations make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/testing/postgres.h"
#include "tests/testing/collections.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses without exceptions, so a body that is not JSON gives a discarded value instead of
// throwing inside a test.
json body(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

// Each test gets its own workspace for the engine parameter, a superuser made through the command
// line, and a running server on that workspace.
class RecordsApi : public testing::TestWithParam<ormund::db::Engine> {
 protected:
  // The superuser is upserted by a separate run of the binary before serve starts; a Postgres case
  // with no test server configured is skipped before either runs.
  void SetUp() override {
    if (ws.Skipped()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
    CommandResult su = ws.Run({"superuser", "upsert", "admin@example.com", "1234567890"});
    ASSERT_EQ(su.exitCode, 0) << su.err;
    ASSERT_TRUE(server.Start());
  }
  std::string url(const std::string& path) const { return server.BaseURL() + path; }
  // Returns the raw response, so a test can check a refused login as well as a successful one.
  HttpResponse login(const std::string& password) {
    return Http("POST", url("/api/collections/_superusers/auth-with-password"),
                json{{"identity", "admin@example.com"}, {"password", password}}.dump(),
                {"Content-Type: application/json"});
  }
  // Gives an empty string when the login failed or the reply has no token; EXPECT rather than
  // ASSERT because the function returns a value.
  std::string token() {
    HttpResponse r = login("1234567890");
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r).value("token", "");
  }

  // Declared before server, which keeps a reference to it; members are destroyed in reverse order,
  // so the server is stopped before the workspace removes its folder.
  Workspace ws{GetParam()};
  ServerProcess server{ws};
};

INSTANTIATE_TEST_SUITE_P(Engines, RecordsApi, kE2eEngines, E2eEngineName);

// Anonymous callers may create links but not list routes; the superuser login and the list
// parameters are checked against the same server.
TEST_P(RecordsApi, RulesOfTheProgramsCollections) {
  HttpResponse created = Http("POST", url("/api/collections/links/records"),
                              R"({"initial_url":"https://example.com/x"})", {"Content-Type: application/json"});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(body(created)["collectionName"], "links");
  EXPECT_EQ(body(created)["status"], "");

  HttpResponse routes = Http("GET", url("/api/collections/fetcher_router/records"));
  EXPECT_EQ(routes.status, 403);
  EXPECT_EQ(body(routes)["message"], "Only superusers can perform this action.");

  HttpResponse wrong = login("not-the-password");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(body(wrong)["message"], "Failed to authenticate.");
  HttpResponse right = login("1234567890");
  ASSERT_EQ(right.status, 200);
  // The serialized reply must name the record before the token; a missing record key gives npos,
  // the largest value, so the check fails then too.
  EXPECT_LT(right.body.find("\"record\""), right.body.find("\"token\""));
  const std::string t = body(right)["token"];
  HttpResponse admitted = Http("GET", url("/api/collections/fetcher_router/records"), "",
                               {"Authorization: Bearer " + t});
  EXPECT_EQ(admitted.status, 200);
  EXPECT_EQ(body(admitted)["totalItems"], 0);

  // Each case reads one key of an anonymous list reply: a perPage of 5000 comes back clamped to
  // 1000, page 0 comes back as 1, and skipTotal=true reports both totals as -1.
  struct Case {
    const char* query;
    const char* key;
    int want;
  } cases[] = {{"?perPage=5000", "perPage", 1000},
               {"?page=0", "page", 1},
               {"?skipTotal=true", "totalItems", -1},
               {"?skipTotal=true", "totalPages", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse r = Http("GET", url(std::string("/api/collections/links/records") + c.query));
    EXPECT_EQ(body(r)[c.key], c.want);
  }
  // The filter is the URL-encoded form of @request.auth.id=''; an anonymous caller that filters on
  // @request is refused with 403.
  HttpResponse byRequest =
      Http("GET", url("/api/collections/links/records?filter=%40request.auth.id%3D%27%27"));
  EXPECT_EQ(byRequest.status, 403);
  EXPECT_EQ(body(byRequest)["message"], "Only superusers can filter by @request.");
  HttpResponse nothing = Http("GET", url("/api/collections/nothing/records"));
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(body(nothing)["message"], "Missing collection context.");
}

// A stored page belongs to a link, and deleting the link removes the page's record and its file as
// well.
TEST_P(RecordsApi, StoredPagesAndTheLinkCascade) {
  const std::string t = "Authorization: " + token();
  HttpResponse link = Http("POST", url("/api/collections/links/records"), "{}", {"Content-Type: application/json"});
  const std::string linkId = body(link)["id"];
  // The multipart body is built by hand: each part opens with "--" plus this boundary, and the
  // body ends with the boundary followed by "--".
  const std::string b = "----e2e";
  std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"link\"\r\n\r\n" + linkId + "\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.html\"\r\n\r\n"
                     "<html>stored</html>\r\n--" + b + "--\r\n";
  HttpResponse saved = Http("POST", url("/api/collections/fetched_files/records"), form,
                            {t, "Content-Type: multipart/form-data; boundary=" + b});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = body(saved)["id"], name = body(saved)["file"];
  // The stored name keeps the uploaded stem and extension, with an underscore and ten lowercase
  // letters or digits between them.
  EXPECT_TRUE(std::regex_match(name, std::regex("page_[a-z0-9]{10}\\.html")));
  // Local storage nests the collection id, then the record id, then the stored name.
  EXPECT_TRUE(fs::exists(ws.DataDir() + "/storage/" + testing_util::kFetchedFilesId + "/" + id + "/" + name));

  HttpResponse file = Http("GET", url("/api/files/fetched_files/" + id + "/" + name));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "<html>stored</html>");
  // The HTTP helper lowercases header names, so lookups use lowercase keys.
  EXPECT_EQ(file.headers["content-disposition"], "attachment; filename=" + name);

  // No token here: an anonymous delete of the link succeeds, and the two checks after it show the
  // cascade.
  EXPECT_EQ(Http("DELETE", url("/api/collections/links/records/" + linkId)).status, 204);
  EXPECT_EQ(body(Http("GET", url("/api/collections/fetched_files/records"), "", {t}))["totalItems"], 0);
  EXPECT_EQ(Http("GET", url("/api/files/fetched_files/" + id + "/" + name)).status, 404);
}

// Creating and then updating a collection through the API each writes one migration file in the
// work directory, and each is recorded as applied.
TEST_P(RecordsApi, CollectionChangesWriteMigrationFiles) {
  const std::string t = "Authorization: " + token();
  HttpResponse created = Http("POST", url("/api/collections"),
                              R"({"name":"latest","type":"base","fields":[{"name":"title","type":"text"}]})",
                              {t, "Content-Type: application/json"});
  ASSERT_EQ(created.status, 200) << created.body;
  HttpResponse updated = Http("PATCH", url("/api/collections/latest"), R"({"listRule":""})",
                              {t, "Content-Type: application/json"});
  ASSERT_EQ(updated.status, 200) << updated.body;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ws.WorkDir() + "/migrations")) names.push_back(e.path().filename());
  // Directory order is unspecified; with ten-digit prefixes, and "created" sorting before
  // "updated" when the prefixes match, sorting puts the creation first.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("\\d{10}_created_latest_\\.cpp"))) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], std::regex("\\d{10}_updated_latest_\\.cpp"))) << names[1];
  Rows applied = Query(ws.DataDB(), "SELECT file FROM _migrations WHERE file LIKE '%latest%' ORDER BY file");
  EXPECT_EQ(applied.size(), 2u);
}

// The test needs a server on a workspace with no superuser yet, so it builds its own instead of
// using RecordsApi's SetUp.
class RecordsApiInstaller : public testing::TestWithParam<ormund::db::Engine> {};
INSTANTIATE_TEST_SUITE_P(Engines, RecordsApiInstaller, kE2eEngines, E2eEngineName);

TEST_P(RecordsApiInstaller, TheInstallerTokenCreatesOnlyTheFirstSuperuser) {
  Workspace ws{GetParam()};
  if (ws.Skipped()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  ServerProcess server(ws);
  ASSERT_TRUE(server.Start());
  std::smatch m;
  std::string out;
  // Polls the server's standard output up to 50 times at 100 ms, about 5 seconds, for the
  // installer link, and captures the token after "hxinstal/".
  for (int i = 0; i < 50 && !std::regex_search(out, m, std::regex("hxinstal/([A-Za-z0-9_.-]+)")); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = server.Stdout();
  }
  ASSERT_TRUE(std::regex_search(out, m, std::regex("hxinstal/([A-Za-z0-9_.-]+)"))) << out;
  // The captured token is the whole Authorization value, with no Bearer prefix.
  const std::string auth = "Authorization: " + m[1].str();
  // It opens nothing else.
  EXPECT_EQ(Http("GET", server.BaseURL() + "/api/collections/fetcher_router/records", "", {auth}).status, 403);
  HttpResponse first = Http("POST", server.BaseURL() + "/api/collections/_superusers/records",
                            R"({"email":"first@example.com","password":"0123456789","passwordConfirm":"0123456789"})",
                            {auth, "Content-Type: application/json"});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Query(ws.DataDB(), "SELECT email FROM _superusers"), (Rows{{"first@example.com"}}));
  // The placeholder is gone, and with it the token.
  HttpResponse second = Http("POST", server.BaseURL() + "/api/collections/_superusers/records",
                             R"({"email":"second@example.com","password":"0123456789","passwordConfirm":"0123456789"})",
                             {auth, "Content-Type: application/json"});
  // The same token used again is refused once a superuser exists.
  EXPECT_EQ(second.status, 403);
}

}  // namespace
}  // namespace e2e

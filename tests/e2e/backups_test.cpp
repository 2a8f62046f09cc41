// Backups, restore and encrypted settings through the real binary: a restore restarts the server
// on the restored data, a backup killed midway leaves no archive, and a bad settings key stops
// start-up without touching the stored settings.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/testing/postgres.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses with exceptions turned off, so a body that is not JSON becomes a discarded value and the
// comparisons on it fail instead of throwing out of the test.
json body(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

// Each test gets its own Workspace, and the superuser exists before any server starts, so every
// test can log in through token().
class BackupsE2E : public testing::Test {
 protected:
  void SetUp() override {
    // The account is written by the binary's own CLI. The ten-character password is the one
    // token() and the later restarts use.
    CommandResult su = ws.Run({"superuser", "upsert", "admin@example.com", "1234567890"});
    ASSERT_EQ(su.exitCode, 0) << su.err;
  }
  // Logs in against the given server, which can be a restarted one. If the response lacks a
  // "token" field, it returns the empty default, and the failed status is recorded by the EXPECT.
  std::string token(ServerProcess& s) {
    HttpResponse r = Http("POST", s.BaseURL() + "/api/collections/_superusers/auth-with-password",
                          R"({"identity":"admin@example.com","password":"1234567890"})",
                          {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r).value("token", "");
  }
  // Uses the error_code overload of directory_iterator, so a missing backups directory gives an
  // empty list rather than an exception.
  std::vector<std::string> archives() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ws.DataDir() + "/backups", ec)) out.push_back(e.path().filename());
    return out;
  }
  Workspace ws;
};

// Creates a record, backs it up, deletes it, then restores. The record exists again only if the
// restart really loaded the archive.
TEST_F(BackupsE2E, RestoreRestartsOnTheRestoredData) {
  ServerProcess server(ws);
  ASSERT_TRUE(server.Start());
  const std::string su = token(server);
  auto url = [&](const std::string& p) { return server.BaseURL() + p; };
  const std::vector<std::string> json_ = {"Content-Type: application/json"};
  HttpResponse kept = Http("POST", url("/api/collections/links/records"), R"({"initial_url":"https://kept.example/"})", json_);
  ASSERT_EQ(kept.status, 200);
  const std::string id = body(kept)["id"];
  // The backup is taken after the create and before the delete, so the archive is the only place
  // the record still lives.
  ASSERT_EQ(Http("POST", url("/api/backups"), R"({"name":"point.zip"})", {"Authorization: " + su, json_[0]}).status, 204);
  ASSERT_EQ(Http("DELETE", url("/api/collections/links/records/" + id)).status, 204);

  // The restore answers 204 before the restart happens, so the record cannot be checked straight
  // away.
  ASSERT_EQ(Http("POST", url("/api/backups/point.zip/restore"), "", {"Authorization: " + su}).status, 204);
  // The server restarts itself (the same process, replaced) and serves the restored record.
  HttpResponse back;
  // Polls up to 100 times at 100 ms, about ten seconds in all, and stops at the first 200.
  for (int i = 0; i < 100 && back.status != 200; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    back = Http("GET", url("/api/collections/links/records/" + id));
  }
  // On failure, prints both streams of the server, since the restart happens inside that process.
  EXPECT_EQ(back.status, 200) << server.Stdout() << server.Stderr();
  EXPECT_EQ(body(back)["initial_url"], "https://kept.example/");
  EXPECT_FALSE(fs::exists(ws.DataDir() + "/.hx_restore"));
  // The handle started before the restore must still stop with status 0, as the restart replaced
  // the process in place.
  EXPECT_EQ(server.Stop(), 0);
}

// The ballast is 96 rows of 1 MiB random blobs, about 96 MiB. This makes the backup slow enough to
// be killed while it runs.
TEST_F(BackupsE2E, KilledMidBackupLeavesNoArchive) {
  // Enough incompressible data that zipping it takes a while.
  ASSERT_EQ(Exec(ws.DataDB(), "CREATE TABLE ballast (b BLOB); "
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 96) "
                              "INSERT INTO ballast SELECT randomblob(1048576) FROM n;"),
            "");
  ServerProcess server(ws);
  ASSERT_TRUE(server.Start());
  const std::string su = token(server);
  // The backup request blocks until the archive is done or the connection drops, so it runs on its
  // own thread.
  auto pending = std::async(std::launch::async, [&] {
    return Http("POST", server.BaseURL() + "/api/backups", R"({"name":"big.zip"})",
                {"Authorization: " + su, "Content-Type: application/json"});
  });
  // Kill it as soon as the backup is under way.
  const fs::path temp = ws.DataDir() + "/.hx_temp_to_delete";
  bool started = false;
  // Up to 2000 scans with a 2 ms pause between them. rfind(..., 0) == 0 is a prefix test for an
  // entry named backup_*.
  for (int i = 0; i < 2000 && !started; i++) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp, ec)) started |= e.path().filename().string().rfind("backup_", 0) == 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(started);
  // SIGKILL gives the server no chance to clean up, so whatever remains is what a real crash would
  // leave.
  server.Stop(SIGKILL);
  // Waits until the dropped connection has ended the request thread before the directory is
  // inspected.
  pending.wait();
  EXPECT_TRUE(archives().empty());

  // A fresh start on the same data must list no backups and must not have turned the half-written
  // archive into big.zip.
  ServerProcess again(ws);
  ASSERT_TRUE(again.Start());
  HttpResponse list = Http("GET", again.BaseURL() + "/api/backups", "", {"Authorization: " + token(again)});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(body(list), json::array());
  EXPECT_FALSE(fs::exists(temp / "big.zip"));
}

TEST_F(BackupsE2E, BadSettingsKeyStopsStartUp) {
  // A valid key of exactly 32 characters. The "short key" case relies on this length rule.
  const std::string key = "0123456789abcdef0123456789abcdef";
  setenv("LP_E2E_SETTINGS_KEY", key.c_str(), 1);
  {
    // --encryptionEnv names the variable the server reads the key from; the key itself is never
    // passed on the command line.
    ServerProcess server(ws, {"--encryptionEnv", "LP_E2E_SETTINGS_KEY"});
    ASSERT_TRUE(server.Start());
    // Writes a marker header into the settings so the stored row can be searched for it.
    ASSERT_EQ(Http("PATCH", server.BaseURL() + "/api/settings", R"({"trustedProxy":{"headers":["X-Marker-9q"]}})",
                   {"Authorization: " + token(server), "Content-Type: application/json"})
                  .status,
              200);
    EXPECT_EQ(server.Stop(), 0);
  }
  const Rows before = Query(ws.DataDB(), "SELECT value FROM _params WHERE id = 'settings'");
  ASSERT_EQ(before.size(), 1u);
  // The marker is absent from the stored row, so the settings are not kept as plain text.
  EXPECT_EQ(before[0][0].find("X-Marker-9q"), std::string::npos);

  // "no key" also drops the flag, so the server starts without any key while the stored settings
  // are encrypted.
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::vector<std::string> flags;
    const char* message;
  } cases[] = {
      {"wrong key", "ffffffffffffffffffffffffffffffff", {"--encryptionEnv", "LP_E2E_SETTINGS_KEY"}, "does not open them"},
      {"short key", "short", {"--encryptionEnv", "LP_E2E_SETTINGS_KEY"}, "must be 32 characters long"},
      {"no key", nullptr, {}, "they are stored encrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) setenv("LP_E2E_SETTINGS_KEY", c.value, 1);
    else unsetenv("LP_E2E_SETTINGS_KEY");
    // Each run gets a fresh port. Start-up must fail on the settings before any listener matters.
    std::vector<std::string> args = {"serve", "--http=127.0.0.1:" + std::to_string(FreePort())};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CommandResult r = ws.Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("loading the settings: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The stored settings row must be exactly as before: a failed start rewrites nothing.
    EXPECT_EQ(Query(ws.DataDB(), "SELECT value FROM _params WHERE id = 'settings'"), before);
  }
  // With the original key back, the marker reads back, which proves the failed starts left the
  // settings openable.
  setenv("LP_E2E_SETTINGS_KEY", key.c_str(), 1);
  ServerProcess server(ws, {"--encryptionEnv", "LP_E2E_SETTINGS_KEY"});
  ASSERT_TRUE(server.Start());
  HttpResponse s = Http("GET", server.BaseURL() + "/api/settings", "", {"Authorization: " + token(server)});
  EXPECT_EQ(body(s)["trustedProxy"]["headers"][0], "X-Marker-9q");
  // Unset so the key does not reach later tests in this process.
  unsetenv("LP_E2E_SETTINGS_KEY");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// On a database server, snapshots and restores belong to the server's own tools: both are refused
// with the reason, and nothing is written to the data directory.
TEST(BackupsOnADatabaseServer, AreRefusedWithTheReason) {
  Workspace ws(ormund::db::Engine::Postgres);
  // Skipped() is true when no PostgreSQL test database is available.
  if (ws.Skipped()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  ASSERT_EQ(ws.Run({"superuser", "upsert", "admin@example.com", "1234567890"}).exitCode, 0);
  ServerProcess server(ws);
  ASSERT_TRUE(server.Start());
  const std::string auth = "Authorization: " + SuperuserToken(server.BaseURL(), "admin@example.com", "1234567890");
  const std::string reason =
      "Backups are not available when the data lives in a database server: use the server's own backup tools.";
  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"/api/backups", "Failed to create backup: " + reason},
      {"/api/backups/point.zip/restore", "Failed to restore backup: " + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both requests are sent without a body. Only the prefix of the message tells them apart.
    HttpResponse r = Http("POST", server.BaseURL() + c.path, "", {auth});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body(r).value("message", ""), c.message);
  }
  // The list still answers 200, just empty, and no archive file appears in the data directory.
  HttpResponse list = Http("GET", server.BaseURL() + "/api/backups", "", {auth});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(body(list), json::array());
  EXPECT_FALSE(fs::exists(ws.DataDir() + "/backups/point.zip"));
}

}  // namespace
}  // namespace e2e

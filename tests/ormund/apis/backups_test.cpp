// Backups through the routes: consistent snapshots under concurrent writers, archive checks on
// upload and restore, the staged restore swapped in at the next start, and who may do what.
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ormund/backups/archive.h"
#include "ormund/backups/backups.h"
#include "ormund/backups/restore.h"
#include "ormund/db/database.h"
#include "ormund/db/snapshot.h"
#include "tests/ormund/apis/fixture.h"

namespace ormund::apis::testing {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as bytes, so downloads and archives can be compared exactly.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A zip with the given members (name -> content).
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  // ZIP_TRUNCATE replaces any archive already at the path.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, content] : members) {
    // Copied into a malloc'd buffer because the archive is written only at zip_close, and the
    // final 1 passed to zip_source_buffer makes libzip free the buffer itself.
    char* copy = static_cast<char*>(malloc(content.size() + 1));
    memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
    // Names are added exactly as given, so a member named ../evil.txt can be stored.
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// A one-file form body; the boundary B0undary must match the one given in each request's
// Content-Type header.
std::string multipart(const std::string& filename, const std::string& bytes) {
  return "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--B0undary--\r\n";
}

class BackupsTest : public ApiFixture {
 protected:
  fs::path backupsDir() { return fs::path(app_->DataDir()) / "backups"; }
  // The error_code overload yields an empty list instead of throwing when the folder does not
  // exist; sorting makes the comparisons independent of directory order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backupsDir(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Creates a links record through the API and returns its id, or an empty string when the reply
  // has none.
  std::string link(const std::string& url) {
    auto r = Do("POST", "/api/collections/links/records", Json{{"initial_url", url}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r).value("id", "");
  }
  // What the next start does with a staged restore: the router and data files closed, the swap,
  // a fresh bootstrap and router.
  void restart() {
    // The server and router are dropped first so nothing serves requests while the data files
    // change; WaitBackground then lets background record work finish before the swap.
    server_.reset();
    router_.reset();
    app_->Records().WaitBackground();
    app_->ResetBootstrapState();
    // The result is true only when a staged restore was found and put in place, so the test
    // asserts both that the call worked and that there was something to apply.
    auto applied = backups::ApplyPendingRestore(app_->DataDir());
    ASSERT_TRUE(applied.ok()) << applied.error().Text();
    ASSERT_TRUE(*applied);
    ASSERT_THAT(app_->Bootstrap(), testing_util::IsOk());
    // Confirmed only after the bootstrap on the restored data has succeeded; RestoreRoundTrip then
    // finds no previous data kept.
    backups::ConfirmRestore(app_->DataDir());
    auto r = NewRouter(*app_, RouterOptions{});
    ASSERT_TRUE(r.ok());
    router_ = std::move(*r);
    ASSERT_THAT(router_->Build(), testing_util::IsOk());
    server_ = std::make_unique<http_test::TestServer>(*router_);
  }
};

TEST_F(BackupsTest, SuperusersOnly) {
  auto user = CreateAccount("users", "u@example.com", "password123");
  auto userToken = auth::NewAuthToken(*app_, user);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/backups"}, {"POST", "/api/backups"}, {"DELETE", "/api/backups/x.zip"},
           {"POST", "/api/backups/x.zip/restore"}, {"POST", "/api/backups/upload"}}) {
    SCOPED_TRACE(method + " " + path);
    // Each backup route gives 401 with no token and 403 with a valid user's token, even for backup
    // names that do not exist.
    EXPECT_EQ(Do(method, path).status, 401);
    EXPECT_EQ(Do(method, path, "", *userToken).status, 403);
  }
  const std::string su = SuperuserToken();
  ASSERT_EQ(Do("POST", "/api/backups", R"({"name":"one.zip"})", su).status, 204);
  // Downloads need a superuser's file token, not an auth token.
  EXPECT_EQ(Do("GET", "/api/backups/one.zip", "", su).status, 403);
  // A file token that belongs to a non-superuser is refused as well.
  auto userFile = auth::NewFileToken(*app_, user);
  EXPECT_EQ(Do("GET", "/api/backups/one.zip?token=" + *userFile).status, 403);
  // The superuser's file token, requested with their auth token, is what the download accepts.
  auto ft = J(Do("POST", "/api/files/token", "", su))["token"].get<std::string>();
  auto dl = Do("GET", "/api/backups/one.zip?token=" + ft);
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, readAll(backupsDir() / "one.zip"));
  // With a valid token, an unknown name gives 404 instead of 403.
  EXPECT_EQ(Do("GET", "/api/backups/none.zip?token=" + ft).status, 404);

  auto list = J(Do("GET", "/api/backups", "", su));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["key"], "one.zip");
  // The listed size is the file's size on disk.
  EXPECT_EQ(list[0]["size"], fs::file_size(backupsDir() / "one.zip"));
  // A name already in use is refused, and so is one that leads out of the folder.
  EXPECT_EQ(Do("POST", "/api/backups", R"({"name":"one.zip"})", su).status, 400);
  EXPECT_EQ(Do("POST", "/api/backups", R"({"name":"../x.zip"})", su).status, 400);
  EXPECT_EQ(Do("DELETE", "/api/backups/one.zip", "", su).status, 204);
  EXPECT_TRUE(names().empty());
}

TEST_F(BackupsTest, ConsistentWhileWritersRun) {
  const std::string su = SuperuserToken();
  std::mutex mu;
  std::vector<std::string> acknowledged;  // ids whose create has returned
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Three threads save records straight through the records store, not the API, as fast as they
  // can until stop is set.
  for (int w = 0; w < 3; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; i++) {
        auto rec = app_->Records().NewRecord("links");
        rec->SetText("initial_url", "https://w" + std::to_string(w) + ".example/" + std::to_string(i));
        // SaveRecord returns an error value that is set on failure; only ids of successful saves
        // are recorded.
        if (app_->Records().SaveRecord(*rec)) continue;
        std::lock_guard<std::mutex> l(mu);
        acknowledged.push_back(rec->Id());
      }
    });
  }
  // Gives the writers time to build up records before the acknowledged ids are copied.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> before;
  {
    std::lock_guard<std::mutex> l(mu);
    // Every id copied here was saved before the backup request began, so the backup must contain
    // it; later ids may or may not be in it.
    before = acknowledged;
  }
  auto r = Do("POST", "/api/backups", R"({"name":"live.zip"})", su);
  // The writers keep running after the reply so their writes overlap the whole backup.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_EQ(r.status, 204) << r.body;
  // More than ten saves before the backup shows the writers really ran.
  ASSERT_GT(before.size(), 10u);

  const std::string out = dir_.Join("extracted");
  ASSERT_THAT(backups::ExtractArchive((backupsDir() / "live.zip").string(), out), testing_util::IsOk());
  for (const char* db : {"data.db", "auxiliary.db"}) {
    // Both database files in the archive must pass SQLite's integrity check, showing the copy was
    // not torn by the concurrent writes.
    auto check = db::IntegrityCheck(out + "/" + db);
    ASSERT_TRUE(check.ok()) << check.error().Text();
    EXPECT_EQ(*check, "ok") << db;
  }
  db::Options copyOpts;
  copyOpts.path = out + "/data.db";
  auto copy = db::Database::Open(copyOpts);
  ASSERT_TRUE(copy.ok());
  std::set<std::string> ids;
  // Collects every links id in the extracted data.db; Step yields false after the last row, which
  // ends the loop with no error.
  ASSERT_THAT((*copy)->Read([&](db::Conn& c) -> Error {
    auto st = c.Prepare("SELECT id FROM links");
    if (!st.ok()) return st.error();
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) return Error();
      ids.insert(std::string(st->ColumnText(0)));
    }
  }), testing_util::IsOk());
  for (const auto& id : before) EXPECT_TRUE(ids.count(id)) << id;
  // The archive does not include the backups folder itself.
  EXPECT_FALSE(fs::exists(out + "/backups"));
}

TEST_F(BackupsTest, BadArchivesAreRefusedAndChangeNothing) {
  const std::string su = SuperuserToken();
  // good.zip is the server's own archive; it is uploaded whole at the end and cut in half for the
  // truncated case.
  ASSERT_EQ(Do("POST", "/api/backups", R"({"name":"good.zip"})", su).status, 204);
  const std::string good = readAll(backupsDir() / "good.zip");
  const std::string crafted = dir_.Join("crafted.zip");
  // Holds a real data.db, so only the dot-dot member makes this archive invalid.
  writeZip(crafted, {{"data.db", readAll(fs::path(app_->DataDir()) / "data.db")}, {"../evil.txt", "x"}});
  const std::string noData = dir_.Join("nodata.zip");
  // Holds only a storage member: a well-formed zip that lacks data.db.
  writeZip(noData, {{"storage/a/b/c.txt", "x"}});

  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"dot-dot member", readAll(crafted),
       "Failed to upload backup: not a valid backup archive: unexpected member \"../evil.txt\"."},
      {"truncated", good.substr(0, good.size() / 2), "Failed to upload backup: not a valid backup archive: "},
      {"not a zip", "just some text, not an archive", "Failed to upload backup: not a valid backup archive: "},
      {"no data.db", readAll(noData), "Failed to upload backup: not a valid backup archive: data.db is missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", "/api/backups/upload", multipart("bad.zip", c.bytes), su,
                {"Content-Type: multipart/form-data; boundary=B0undary"});
    EXPECT_EQ(r.status, 400);
    // rfind(prefix, 0) == 0 checks that the message begins with the case's text; the truncated and
    // not-a-zip cases fix only the prefix, since the reason follows it.
    EXPECT_EQ(J(r)["message"].get<std::string>().rfind(c.message, 0), 0u) << r.body;
    // Each refused upload leaves good.zip alone in the folder and nothing in the temporary folder.
    EXPECT_EQ(names(), std::vector<std::string>{"good.zip"});
    EXPECT_TRUE(fs::is_empty(fs::path(app_->DataDir()) / ".hx_temp_to_delete"));
  }
  // Placed in the folder by hand, they are refused at restore, before anything is staged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(backupsDir() / "bad.zip", std::ios::binary) << c.bytes; }
    // The file is written in its own block, so the stream is flushed and closed before the restore
    // reads it.
    auto r = Do("POST", "/api/backups/bad.zip/restore", "", su);
    EXPECT_EQ(r.status, 400);
    // Either prefix passes: the refusal can come from restoring the named backup or from the
    // archive check itself.
    EXPECT_EQ(J(r)["message"].get<std::string>().rfind("Failed to restore backup: restoring backup bad.zip: ", 0) == 0 ||
                  J(r)["message"].get<std::string>().rfind("Failed to restore backup: not a valid", 0) == 0,
              true)
        << r.body;
    // Nothing was staged, and the dot-dot member was not written into the data folder or its
    // parent.
    EXPECT_FALSE(fs::exists(backups::StagingDir(app_->DataDir())));
    EXPECT_FALSE(fs::exists(fs::path(app_->DataDir()) / "evil.txt"));
    EXPECT_FALSE(fs::exists(fs::path(app_->DataDir()).parent_path() / "evil.txt"));
  }
  // A good upload is kept.
  auto ok = Do("POST", "/api/backups/upload", multipart("copy.zip", good), su,
               {"Content-Type: multipart/form-data; boundary=B0undary"});
  EXPECT_EQ(ok.status, 204) << ok.body;
  // The accepted upload is stored byte for byte.
  EXPECT_EQ(readAll(backupsDir() / "copy.zip"), good);
}

TEST_F(BackupsTest, RestoreRoundTrip) {
  const std::string su = SuperuserToken();
  const std::string kept = link("https://kept.example/");
  // A stored file.
  const std::string boundary = "XyZ123";
  // Over 5000 bytes with a control byte and 0xff, so the stored file must come back through the
  // archive unchanged as binary data.
  const std::string page = "<html>" + std::string(5000, 'p') + "\x01\xff</html>";
  // The link field ties the file to kept, which is why deleting kept later removes the file too.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"link\"\r\n\r\n" + kept +
                     "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.html\"\r\n"
                     "Content-Type: text/html\r\n\r\n" + page + "\r\n--" + boundary + "--\r\n";
  auto f = Do("POST", "/api/collections/fetched_files/records", body, su,
              {"Content-Type: multipart/form-data; boundary=" + boundary});
  ASSERT_EQ(f.status, 200) << f.body;
  const std::string fileId = J(f)["id"], fileName = J(f)["file"];
  // The whole JSON is kept so the restored record can be compared exactly, timestamps included.
  const std::string keptJSON = Do("GET", "/api/collections/links/records/" + kept).body;

  ASSERT_EQ(Do("POST", "/api/backups", R"({"name":"point.zip"})", su).status, 204);
  ASSERT_EQ(Do("DELETE", "/api/collections/links/records/" + kept).status, 204);  // cascades to the file
  // Created after the backup, so the restore must drop it.
  const std::string later = link("https://later.example/");

  ASSERT_EQ(Do("POST", "/api/backups/point.zip/restore", "", su).status, 204);
  // Nothing changes until the next start.
  EXPECT_EQ(Do("GET", "/api/collections/links/records/" + kept).status, 404);
  restart();
  EXPECT_EQ(Do("GET", "/api/collections/links/records/" + kept).body, keptJSON);
  EXPECT_EQ(Do("GET", "/api/collections/links/records/" + later).status, 404);
  auto dl = Do("GET", "/api/files/fetched_files/" + fileId + "/" + fileName);
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, page);
  // After ConfirmRestore, no copy of the replaced data is kept.
  EXPECT_FALSE(backups::HasPreviousData(app_->DataDir()));
  EXPECT_EQ(names(), std::vector<std::string>{"point.zip"});  // the backups stay
}

TEST_F(BackupsTest, RestoredDataThatFailsGoesBack) {
  const std::string su = SuperuserToken();
  const std::string id = link("https://now.example/");
  ASSERT_EQ(Do("POST", "/api/backups", R"({"name":"b.zip"})", su).status, 204);
  ASSERT_EQ(Do("POST", "/api/backups/b.zip/restore", "", su).status, 204);
  // The first steps of restart() are done by hand, so the staged data can be damaged between
  // staging and the swap.
  server_.reset();
  router_.reset();
  app_->Records().WaitBackground();
  app_->ResetBootstrapState();
  // Damage the staged database after the checks: the start on it fails.
  { std::ofstream(backups::StagingDir(app_->DataDir()) + "/data.db", std::ios::trunc) << "garbage, not sqlite"; }
  // The swap itself still happens; the damage shows only when the app starts on the swapped data.
  ASSERT_TRUE(*backups::ApplyPendingRestore(app_->DataDir()));
  // Passes whether Bootstrap fails outright or starts but cannot find the record.
  EXPECT_FALSE(app_->Bootstrap().ok() && app_->Records().FindRecordById("links", id).ok());
  // Reset again so that the next Bootstrap runs on the data brought back by the rollback.
  app_->ResetBootstrapState();
  ASSERT_THAT(backups::RollbackRestore(app_->DataDir()), testing_util::IsOk());
  ASSERT_THAT(app_->Bootstrap(), testing_util::IsOk());
  // The record created before the backup is back after the rollback.
  EXPECT_TRUE(app_->Records().FindRecordById("links", id).ok());
}

TEST_F(BackupsTest, OneAtATime) {
  const std::string su = SuperuserToken();
  // Enough incompressible data that the first backup is still running when the second comes.
  ASSERT_THAT(app_->DataDB().Write([](db::Tx& tx) -> Error {
    // 48 rows of 1 MiB random blobs, about 48 MiB that compression cannot shrink, so writing the
    // first archive takes time.
    return tx.conn().ExecScript(
        "CREATE TABLE ballast (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 48) INSERT INTO ballast SELECT randomblob(1048576) FROM n;");
  }), testing_util::IsOk());
  // The first reply is awaited however long the backup takes (much longer in sanitizer builds): a
  // client that gave up would let the test end while the backup still runs.
  std::thread first([&] {
    EXPECT_EQ(Do("POST", "/api/backups", R"({"name":"first.zip"})", su, {}, 600000).status, 204);
  });
  const fs::path temp = fs::path(app_->DataDir()) / ".hx_temp_to_delete";
  bool started = false;
  // Polls every 1ms, up to 5000 times, for a backup_ entry in the temporary folder, the sign that
  // the first backup is under way.
  for (int i = 0; i < 5000 && !started; i++) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp, ec)) started |= e.path().filename().string().rfind("backup_", 0) == 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(started);
  // Sent while the first backup still runs, it is refused at once instead of waiting.
  auto second = Do("POST", "/api/backups", R"({"name":"second.zip"})", su);
  first.join();
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(J(second)["message"], "Try again later - another backup/restore operation has already been started.");
  // Only the first archive exists; the refused request left no file.
  EXPECT_EQ(names(), std::vector<std::string>{"first.zip"});
}

TEST_F(BackupsTest, ScheduledBackupsKeepTheNewest) {
  const std::string su = SuperuserToken();
  // Runs daily at minute 0 of hour 3 and keeps at most two scheduled archives.
  ASSERT_EQ(Do("PATCH", "/api/settings", R"({"backups":{"cron":"0 3 * * *","cronMaxKeep":2}})", su).status, 200);
  // A minute of 61 is out of range, so the settings are refused.
  EXPECT_EQ(Do("PATCH", "/api/settings", R"({"backups":{"cron":"61 * * * *"}})", su).status, 400);
  ASSERT_EQ(Do("POST", "/api/backups", R"({"name":"manual.zip"})", su).status, 204);
  backups::Backups b(*app_, false);
  const std::time_t day = 1767236400;  // 2026-01-01 03:00 UTC
  b.RunScheduled(day + 60);            // 03:01: not due
  EXPECT_EQ(names(), std::vector<std::string>{"manual.zip"});
  // Three runs exactly at the due time on three consecutive days make three scheduled archives;
  // with cronMaxKeep 2 the oldest is removed, while manual.zip, not a scheduled one, is kept.
  for (int i = 0; i < 3; i++) b.RunScheduled(day + i * 86400);
  EXPECT_EQ(names(), (std::vector<std::string>{"auto_backup_20260102030000.zip", "auto_backup_20260103030000.zip",
                                               "manual.zip"}));
}

}  // namespace
}  // namespace ormund::apis::testing

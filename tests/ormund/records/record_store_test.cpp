/*
 * Runs the record store against both engines, with the whole migration history replayed before
 * each test. Helpers build links and fetched_files records, count rows with plain SQL, count
 * stored files on disk, and install or drop a database trigger that refuses inserts. The tests
 * cover lookups and filters, file naming and storage keys, removal of orphan files by age, size
 * and relation checks, cleanup of files when saves or transactions fail, deletion of unnamed files
 * only after commit, what deleting a referenced record does, logging of failed storage removal,
 * and account-style field validation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ormund/records/field_types.h"
#include "ormund/records/password.h"
#include "tests/ormund/records/fixture.h"
#include "tests/testing/collections.h"

namespace ormund::records::testing {
namespace {

using testing_util::ErrorIs;
using testing_util::ErrorText;
using testing_util::IsOk;
namespace fs = std::filesystem;

// Every test starts with all 13 migration steps applied, so links, fetcher_router and
// fetched_files exist in their final shape.
class RecordStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A skip or fatal failure in StoreFixture::SetUp only returns from that function; replaying
    // migrations without a store would then crash.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(up(1, 13), IsOk());
  }

  // Saves a links record with only initial_url set and returns its generated id. Failures are
  // reported with EXPECT and the test goes on.
  std::string newLink(const std::string& url = "https://example.com") {
    auto r = store_->NewRecord("links");
    EXPECT_THAT(r, IsOk());
    r->SetText("initial_url", url);
    EXPECT_THAT(store_->SaveRecord(*r), IsOk());
    return r->Id();
  }

  // The first error from File::FromBytes, NewRecord or SaveRecord is returned unchanged, so tests
  // can match validation messages exactly.
  Result<Record> newFetched(const std::string& link, std::string bytes, const char* name = "page.html") {
    auto f = File::FromBytes(std::move(bytes), name);
    if (!f.ok()) return f.error();
    auto r = store_->NewRecord("fetched_files");
    if (!r.ok()) return r.error();
    r->SetText("link", link);
    r->SetFile("file", *f);
    if (Error e = store_->SaveRecord(*r)) return e;
    return std::move(*r);
  }

  // Counts rows with plain SQL in a read, bypassing the store, so rows left by a failed save would
  // show up.
  size_t rows(const char* table) {
    int64_t n = -1;
    EXPECT_THAT(db_->Read([&](db::Conn& c) -> Error {
      auto st = c.Prepare(std::string("SELECT count(*) FROM ") + table);
      if (!st.ok()) return st.error();
      auto r = st->Step();
      if (!r.ok()) return r.error();
      n = st->ColumnInt(0);
      return Error();
    }),
                IsOk());
    return static_cast<size_t>(n);
  }

  // Makes inserts into fetched_files fail with "refused" (only those with an empty link when
  // emptyLinkOnly), until allowInserts.
  Error refuseInserts(bool emptyLinkOnly) {
    // SQLite puts the condition and the RAISE in the trigger itself, while PostgreSQL needs a
    // plpgsql function that raises. With emptyLinkOnly only rows whose link is '' are refused, so
    // a save that has a link still goes through.
    const std::string sql =
        postgres() ? std::string("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                                 "$$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
                                 "CREATE TRIGGER refuse BEFORE INSERT ON fetched_files FOR EACH ROW ") +
                         (emptyLinkOnly ? "WHEN (NEW.link = '') " : "") + "EXECUTE FUNCTION refuse();"
                   : std::string("CREATE TRIGGER refuse BEFORE INSERT ON fetched_files ") +
                         (emptyLinkOnly ? "WHEN NEW.link = '' " : "") + "BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    // Runs as a script in a write transaction because the PostgreSQL text holds two statements.
    return db_->Write([&](db::Tx& tx) { return tx.conn().ExecScript(sql); });
  }
  Error allowInserts() {
    return db_->Write([&](db::Tx& tx) {
      // Only the trigger is dropped; on PostgreSQL refuse() stays, and CREATE OR REPLACE lets
      // refuseInserts run again.
      return tx.conn().ExecScript(postgres() ? "DROP TRIGGER refuse ON fetched_files;" : "DROP TRIGGER refuse;");
    });
  }

  // Counts regular files anywhere below storage/ on disk. A missing directory counts as 0, and
  // iteration errors go to ec instead of throwing.
  size_t storedFiles() {
    size_t n = 0;
    std::error_code ec;
    if (!fs::exists(dir_.Join("storage"))) return 0;
    for (auto& e : fs::recursive_directory_iterator(dir_.Join("storage"), ec)) n += e.is_regular_file();
    return n;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, RecordStoreTest, testing_util::kBothEngines, testing_util::EngineName);

TEST_P(RecordStoreTest, FindByIdAndFilter) {
  std::string a = newLink("https://a.example.com");
  // An unknown id, an empty id and an unknown collection all end in no rows; the first is also
  // checked against the driver's message text.
  EXPECT_THAT(store_->FindRecordById("links", "nope"), ErrorText("sql: no rows in result set"));
  EXPECT_THAT(store_->FindRecordById("links", ""), ErrorIs(db::ErrNoRows));
  EXPECT_THAT(store_->FindRecordById("missing", a), ErrorIs(db::ErrNoRows));
  auto got = store_->FindRecordById("links", a);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->GetString("initial_url"), "https://a.example.com");

  // These three routes have "*" and the empty string as domains, to show that both are matched as
  // plain values.
  for (const char* d : {"host-a", "*", ""}) {
    auto r = store_->NewRecord("fetcher_router");
    ASSERT_THAT(r, IsOk());
    r->SetText("domain", d);
    r->SetText("fetcher", "direct_access");
    r->SetText("fetcher_config", R"({"retries":3})");
    ASSERT_THAT(store_->SaveRecord(*r), IsOk());
  }
  struct Case {
    const char* domain;
    const char* found;  // nullptr: no rows
  } cases[] = {{"host-a", "host-a"}, {"*", "*"}, {"", ""}, {"Host-A", nullptr}, {"x' OR '1'='1", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto r = store_->FindFirstRecordByFilter("fetcher_router", "domain = {:domain}", {{"domain", c.domain}});
    if (c.found) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->GetString("domain"), c.found);
      // The json field comes back as the same raw text that was set.
      EXPECT_EQ(r->GetRaw("fetcher_config"), R"({"retries":3})");
    } else {
      EXPECT_THAT(r, ErrorText("sql: no rows in result set"));
    }
  }
  // An unknown field name in a filter is rejected with a message that names the field.
  EXPECT_THAT(store_->FindFirstRecordByFilter("fetcher_router", "nope = 1"),
              ErrorText("invalid filter: unknown field \"nope\""));
}

TEST_P(RecordStoreTest, FilesAreStoredAndListedNewestFirst) {
  std::string link = newLink();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto r = newFetched(link, "<html>" + std::to_string(i) + "</html>");
    ASSERT_THAT(r, IsOk());
    ids.push_back(r->Id());
    std::string name = r->GetString("file");
    // A stored name is "page_" plus 10 characters plus ".html", so 5 + 10 + 5 = 20, and the suffix
    // starts at index 15.
    EXPECT_TRUE(name.size() == 20 && name.rfind("page_", 0) == 0 && name.substr(15) == ".html") << name;
    // Storage keys are collection id / record id / file name.
    auto bytes = files_->Read(testing_util::kFetchedFilesId + "/" + r->Id() + "/" + name);
    ASSERT_THAT(bytes, IsOk());
    EXPECT_EQ(*bytes, "<html>" + std::to_string(i) + "</html>");
    // The pause keeps the created times apart, so the "-created" order below is decided.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // With a zero limit and offset all three records come back, newest first: the last one made is
  // first and the first one made is last.
  auto list = store_->FindRecordsByFilter("fetched_files", "link = {:linkID}", "-created", 0, 0, {{"linkID", link}});
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Id(), ids[2]);
  EXPECT_EQ((*list)[2].Id(), ids[0]);
  auto none = store_->FindRecordsByFilter("fetched_files", "link = {:linkID}", "-created", 0, 0, {{"linkID", "zzz"}});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

// Files that no record names: all go for the storage of one process; in a folder shared with
// other nodes only old ones (a young one may belong to a save in flight on another node).
TEST_P(RecordStoreTest, OrphanFilesInASharedFolderGoOnlyWhenOld) {
  std::string link = newLink();
  auto r = newFetched(link, "<html>kept</html>");
  ASSERT_THAT(r, IsOk());
  // Four files that no record names: two sit in a real record's directory and two under record ids
  // that have no row.
  const std::string dir = dir_.Join("storage/" + testing_util::kFetchedFilesId);
  const std::string named = dir + "/" + r->Id() + "/" + r->GetString("file");
  const std::string youngOrphan = dir + "/" + r->Id() + "/young.html";
  const std::string oldOrphan = dir + "/" + r->Id() + "/old.html";
  const std::string youngNoRecord = dir + "/aaaaaaaaaaaaaaa/young.html";
  const std::string oldNoRecord = dir + "/bbbbbbbbbbbbbbb/old.html";
  // 61 minutes puts the aged files past the one-hour age used below.
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::minutes(61);
  for (const auto& p : {youngOrphan, oldOrphan, youngNoRecord, oldNoRecord}) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
  }
  fs::last_write_time(oldOrphan, hourAgo);
  fs::last_write_time(oldNoRecord, hourAgo);
  // The named file is aged too, to show that age alone does not remove a file a record still
  // names.
  fs::last_write_time(named, hourAgo);

  // With an age of one hour only the two old orphans go, so 2 are removed.
  auto removed = store_->RemoveOrphanFiles(dir_.Join("storage"), std::chrono::hours(1));
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, 2);
  EXPECT_TRUE(fs::exists(named));
  EXPECT_TRUE(fs::exists(youngOrphan));
  EXPECT_TRUE(fs::exists(youngNoRecord));
  EXPECT_FALSE(fs::exists(oldOrphan));
  EXPECT_FALSE(fs::exists(oldNoRecord));

  // Without an age every remaining orphan goes, again 2, and the emptied record directory is
  // removed as well.
  removed = store_->RemoveOrphanFiles(dir_.Join("storage"));
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, 2);
  EXPECT_TRUE(fs::exists(named));
  EXPECT_FALSE(fs::exists(youngOrphan));
  EXPECT_FALSE(fs::exists(fs::path(youngNoRecord).parent_path()));
}

TEST_P(RecordStoreTest, FileChecks) {
  std::string link = newLink();
  // An empty file is refused when it is built, before any record exists.
  EXPECT_THAT(File::FromBytes("", "page.html"), ErrorText("cannot create an empty file"));
  // 5242880 bytes (5 × 1024 × 1024) is accepted, and one byte more is refused by the file field's
  // size check.
  EXPECT_THAT(newFetched(link, std::string(5242880, 'a')), IsOk());
  EXPECT_THAT(newFetched(link, std::string(5242881, 'a')),
              ErrorText("file: Failed to upload page.html - the maximum allowed file size is 5242880 bytes.."));
  // A link id that names no links record fails the relation check.
  EXPECT_THAT(newFetched("nosuchlink00000", "x"),
              ErrorText("link: Failed to find all relation records with the provided ids."));
  // Only the 5242880-byte save remains, as one row and one stored file, so the refused saves left
  // nothing behind.
  EXPECT_EQ(rows("fetched_files"), 1u);
  EXPECT_EQ(storedFiles(), 1u);
}

// A file storage whose uploads fail.
class FailingFiles : public filesystem::LocalFileSystem {
 public:
  using LocalFileSystem::LocalFileSystem;
  // Every upload fails, whatever the key and data.
  Error Upload(std::string_view, std::string_view) override { return Error::New("disk full"); }
};

TEST_P(RecordStoreTest, FailedSavesLeaveNothingBehind) {
  std::string link = newLink();
  // The row insert fails after the file was written: the file is removed again.
  ASSERT_THAT(refuseInserts(false), IsOk());
  // The trigger refuses every insert; the file written before the insert must be gone afterwards.
  EXPECT_THAT(newFetched(link, "<p>hi</p>"), ErrorText("refused"));
  EXPECT_EQ(rows("fetched_files"), 0u);
  EXPECT_EQ(storedFiles(), 0u);
  ASSERT_THAT(allowInserts(), IsOk());

  // The upload fails: no row.
  FailingFiles failing(dir_.Join("storage"));
  // A second Store on the same database uses the failing storage; it needs Init before it can find
  // collections.
  Store store(*db_, failing);
  ASSERT_THAT(store.Init(), IsOk());
  auto f = File::FromBytes("<p>hi</p>", "page.html");
  ASSERT_THAT(f, IsOk());
  auto r = store.NewRecord("fetched_files");
  ASSERT_THAT(r, IsOk());
  r->SetText("link", link);
  r->SetFile("file", *f);
  // The message quotes the File's own Name(), which need not equal the name passed to FromBytes,
  // so it is taken from f.
  EXPECT_THAT(store.SaveRecord(*r), ErrorText("failed to upload all files: \"" + f->Name() + "\": disk full"));
  EXPECT_EQ(rows("fetched_files"), 0u);
  EXPECT_EQ(storedFiles(), 0u);

  // A later failure of an enclosing transaction removes the files of a save made inside it.
  Error boom = Error::New("boom");
  EXPECT_THAT(db_->Write([&](db::Tx& tx) -> Error {
    // Passing &tx runs the lookup and the save inside this transaction instead of a new one.
    auto rec = store_->FindCollection("fetched_files", &tx);
    if (!rec.ok()) return rec.error();
    Record x(*rec);
    x.SetText("link", link);
    x.SetFile("file", *f);
    if (Error e = store_->SaveRecord(x, &tx)) return e;
    // The file is on disk while the transaction is still open.
    EXPECT_EQ(storedFiles(), 1u);
    // Returning an error rolls the transaction back; the file uploaded by the save is then
    // removed, and Write returns boom.
    return boom;
  }),
              ErrorIs(boom));
  EXPECT_EQ(storedFiles(), 0u);
  EXPECT_EQ(rows("fetched_files"), 0u);

  // A save that fails inside a transaction which goes on and commits leaves neither its row nor
  // its file, and takes nothing of the transaction's other work with it.
  ASSERT_THAT(refuseInserts(true), IsOk());
  std::string kept;
  EXPECT_THAT(db_->Write([&](db::Tx& tx) -> Error {
    auto col = store_->FindCollection("fetched_files", &tx);
    if (!col.ok()) return col.error();
    Record good(*col), bad(*col);
    good.SetText("link", link);
    good.SetFile("file", *f);
    if (Error e = store_->SaveRecord(good, &tx)) return e;
    kept = good.Id();
    bad.SetFile("file", *f);
    // The failed save's error is not returned, so the transaction commits with good's row and
    // file.
    EXPECT_THAT(store_->SaveRecord(bad, &tx), ErrorText("refused"));
    return Error();
  }),
              IsOk());
  EXPECT_EQ(rows("fetched_files"), 1u);
  EXPECT_EQ(storedFiles(), 1u);
  EXPECT_THAT(store_->FindRecordById("fetched_files", kept), IsOk());
}

TEST_P(RecordStoreTest, ReplacedFilesAreDeletedAfterCommit) {
  std::string link = newLink();
  auto r = newFetched(link, "one");
  ASSERT_THAT(r, IsOk());
  std::string oldKey = testing_util::kFetchedFilesId + "/" + r->Id() + "/" + r->GetString("file");
  auto f = File::FromBytes("two", "other.txt");
  ASSERT_THAT(f, IsOk());
  r->SetFile("file", *f);
  ASSERT_THAT(store_->SaveRecord(*r), IsOk());
  EXPECT_FALSE(*files_->Exists(oldKey));
  EXPECT_EQ(*files_->Read(testing_util::kFetchedFilesId + "/" + r->Id() + "/" + f->Name()), "two");
}

// Each write that stops naming a stored file removes it only once the outermost transaction has
// committed: while the transaction is open, after a rollback, and after a rolled-back savepoint
// inside a transaction that commits, the file is still there.
TEST_P(RecordStoreTest, StorageIsRemovedOnlyAfterCommit) {
  // Four writes, each of which leaves the fetched record's file unnamed: replacing the file,
  // deleting the record, deleting the link so the cascade removes the record, and deleting the
  // collection.
  struct Case {
    const char* name;
    std::function<Error(Record& link, Record& fetched, db::Tx&)> write;
  } cases[] = {
      {"replaced file",
       [&](Record&, Record& fetched, db::Tx& tx) {
         auto f = File::FromBytes("two", "other.txt");
         if (!f.ok()) return f.error();
         fetched.SetFile("file", *f);
         return store_->SaveRecord(fetched, &tx);
       }},
      {"deleted record", [&](Record&, Record& fetched, db::Tx& tx) { return store_->DeleteRecord(fetched, &tx); }},
      {"cascade", [&](Record& link, Record&, db::Tx& tx) { return store_->DeleteRecord(link, &tx); }},
      // Last: once committed, the collection is gone.
      {"deleted collection",
       [&](Record&, Record& fetched, db::Tx& tx) { return store_->DeleteCollection(fetched.collection(), &tx); }},
  };
  // Each case runs with rollback, savepoint rollback and commit, in that order. Commit must come
  // last for the deleted collection, which has to exist for the first two runs.
  enum Outcome { kRollback, kSavepointRollback, kCommit };
  const Error boom = Error::New("boom");
  for (const auto& c : cases) {
    for (Outcome outcome : {kRollback, kSavepointRollback, kCommit}) {
      SCOPED_TRACE(std::string(c.name) + (outcome == kCommit     ? ", commit"
                                          : outcome == kRollback ? ", rollback"
                                                                 : ", savepoint rollback"));
      // Each run makes a fresh link and fetched record, because a committed run removes them.
      auto link = store_->FindRecordById("links", newLink());
      ASSERT_THAT(link, IsOk());
      auto fetched = newFetched(link->Id(), "one");
      ASSERT_THAT(fetched, IsOk());
      const std::string key = testing_util::kFetchedFilesId + "/" + fetched->Id() + "/" + fetched->GetString("file");
      Error err = db_->Write([&](db::Tx& tx) -> Error {
        if (outcome == kSavepointRollback) {
          // The write runs in a savepoint that returns boom and is rolled back, while the outer
          // transaction goes on to commit.
          EXPECT_THAT(tx.Nested([&](db::Tx& sp) -> Error {
            if (Error e = c.write(*link, *fetched, sp)) return e;
            return boom;
          }),
                      ErrorIs(boom));
        } else if (Error e = c.write(*link, *fetched, tx)) {
          return e;
        }
        // Checked in every outcome, before the transaction ends.
        EXPECT_TRUE(*files_->Exists(key)) << "removed before the commit";
        return outcome == kRollback ? boom : Error();
      });
      if (outcome == kRollback) {
        EXPECT_THAT(err, ErrorIs(boom));
      } else {
        EXPECT_THAT(err, IsOk());
      }
      // Removal runs in the background after commit; waiting lets the check below see its result.
      store_->WaitBackground();
      // The file is gone only after commit; after either kind of rollback it remains.
      EXPECT_EQ(*files_->Exists(key), outcome != kCommit);
    }
  }
  // After the committed collection delete, even the cached lookup finds no collection.
  EXPECT_THAT(store_->FindCachedCollection("fetched_files"), ErrorIs(db::ErrNoRows));
}

TEST_P(RecordStoreTest, DeleteCascadesToFetchedFiles) {
  // link gets three fetched records and other gets one, so the cascade must leave other's record
  // and file in place.
  std::string link = newLink(), other = newLink();
  for (int i = 0; i < 3; i++) ASSERT_THAT(newFetched(link, "page"), IsOk());
  ASSERT_THAT(newFetched(other, "page"), IsOk());
  auto rec = store_->FindRecordById("links", link);
  ASSERT_THAT(rec, IsOk());
  ASSERT_THAT(store_->DeleteRecord(*rec), IsOk());
  // Storage removal runs in the background, so wait before counting files.
  store_->WaitBackground();
  EXPECT_EQ(rows("links"), 1u);
  EXPECT_EQ(rows("fetched_files"), 1u);
  EXPECT_EQ(storedFiles(), 1u);
  // Deleting the same record a second time finds no row.
  EXPECT_THAT(store_->DeleteRecord(*rec), ErrorIs(db::ErrNoRows));

  // Without cascade the reference is cleared instead.
  ASSERT_THAT(update(testing_util::kFetchedFilesId, [](Collection& c) { return c.AddFieldsAt(1, linkField(false)); }), IsOk());
  auto left = store_->FindRecordById("links", other);
  ASSERT_THAT(left, IsOk());
  ASSERT_THAT(store_->DeleteRecord(*left), IsOk());
  EXPECT_EQ(rows("fetched_files"), 1u);
  auto kept = store_->FindFirstRecordByFilter("fetched_files", "");
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->GetString("link"), "");

  // A required reference without cascade blocks the delete.
  ASSERT_THAT(update(testing_util::kFetchedFilesId, [](Collection& c) {
    return c.AddFieldsAt(1, R"({"id":"relation917281265","name":"link","type":"relation","required":true,
                                "collectionId":"hxc_449060851","maxSelect":1})");
  }),
              IsOk());
  std::string third = newLink();
  auto held = newFetched(third, "x");
  ASSERT_THAT(held, IsOk());
  auto target = store_->FindRecordById("links", third);
  ASSERT_THAT(target, IsOk());
  // The error names the blocking record and its collection, and the links record stays.
  EXPECT_THAT(store_->DeleteRecord(*target),
              ErrorText("the record cannot be deleted because it is part of a required reference in record " +
                        held->Id() + " (fetched_files collection)"));
  EXPECT_THAT(store_->FindRecordById("links", third), IsOk());
}

TEST_P(RecordStoreTest, StorageRemovalFailureIsOnlyLogged) {
  class NoDelete : public filesystem::LocalFileSystem {
   public:
    using LocalFileSystem::LocalFileSystem;
    // Every prefix deletion fails.
    Error DeletePrefix(std::string_view) override { return Error::New("denied"); }
  };
  NoDelete files(dir_.Join("storage"));
  std::vector<std::pair<std::string, LogAttrs>> logs;
  // Only error-level messages are kept, together with their attributes.
  Store store(*db_, files, [&](LogLevel lvl, std::string_view m, const LogAttrs& a) {
    if (lvl == LogLevel::Error) logs.emplace_back(std::string(m), a);
  });
  ASSERT_THAT(store.Init(), IsOk());
  // The link is made through the fixture's store; this store finds it through the shared database.
  std::string link = newLink();
  auto rec = store.FindRecordById("links", link);
  ASSERT_THAT(rec, IsOk());
  // The delete succeeds even though its storage removal fails; that failure is only logged, from
  // the background.
  ASSERT_THAT(store.DeleteRecord(*rec), IsOk());
  store.WaitBackground();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first,
            "Failed to delete storage prefix (non critical error; usually could happen because of S3 api limits)");
  // The prefix is the record's storage directory: links collection id / record id, with a trailing
  // slash.
  EXPECT_EQ(logs[0].second, (LogAttrs{{"prefix", testing_util::kLinksId + "/" + link + "/"}, {"error", "denied"}}));
}

TEST_P(RecordStoreTest, AccountFieldTypes) {
  // A collection with an email, a password (minimum 8, cost 4), a bool, and an integer number
  // between 0 and 10.
  std::string def = collectionDef(
      "hxc_77", "accounts",
      {kIdField, R"({"id":"email1","name":"email","type":"email","required":true})",
       R"({"id":"password1","name":"password","type":"password","required":true,"min":8,"cost":4})",
       R"({"id":"bool1","name":"verified","type":"bool"})",
       R"({"id":"number1","name":"score","type":"number","min":0,"max":10,"onlyInt":true})"});
  ASSERT_THAT(create(def), IsOk());
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    const char* score;
    const char* error;
  } cases[] = {
      {"ok", "a@b.example", "secret-pass", "3", ""},
      {"bad email", "a@", "secret-pass", "3", "email: Must be a valid email address."},
      {"short password", "b@b.example", "short", "3", "password: Must be at least 8 character(s)."},
      {"missing password", "c@b.example", "", "3", "password: cannot be blank."},
      {"decimal", "d@b.example", "secret-pass", "2.5", "score: Decimal numbers are not allowed."},
      {"too big", "e@b.example", "secret-pass", "11", "score: Must be less than 10."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->NewRecord("accounts");
    ASSERT_THAT(r, IsOk());
    r->SetText("email", c.email);
    r->SetText("password", c.password);
    r->SetText("score", c.score);
    // Every value is set as text, and the store converts it to the field's type.
    r->SetText("verified", "true");
    Error err = store_->SaveRecord(*r);
    // An empty error string marks the one case that must save.
    if (!*c.error) {
      ASSERT_THAT(err, IsOk());
      auto got = store_->FindRecordById("accounts", r->Id());
      ASSERT_THAT(got, IsOk());
      std::string hash = got->GetString("password");
      // $2b$ is the bcrypt prefix and 04 the cost from the field definition, so the stored value
      // is a hash of the password, not the password.
      EXPECT_EQ(hash.rfind("$2b$04$", 0), 0u) << "only a hash is stored";
      EXPECT_TRUE(CheckPassword(hash, c.password));
      EXPECT_FALSE(CheckPassword(hash, "wrong-pass"));
      EXPECT_TRUE(got->GetBool("verified"));
      EXPECT_EQ(got->GetFloat("score"), 3);
      // The password field does not appear in the record's JSON.
      EXPECT_EQ(got->ToJSON().find("password"), std::string::npos);
    } else {
      EXPECT_THAT(err, ErrorText(c.error));
    }
  }
}

}  // namespace
}  // namespace ormund::records::testing

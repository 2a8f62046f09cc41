/*
 * Tests of the fetched-file Store on a PipelineDB with one link per test. Create writes the bytes
 * under a derived name at <data dir>/storage/<collection id>/<record id>/<name> and returns the
 * record id. Get, GetByLink and Delete read those records back and remove them. Failed creates
 * leave neither a record nor the storage folder.
 */
#include "internal/fetched_file/ormund/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/internal/link/ormund/pipeline_db.h"
#include "tests/testing/matchers.h"
#include "tests/testing/collections.h"

namespace fetched_file::host {
namespace {

using testing::MatchesRegex;
using testing_util::ErrorText;
using testing_util::IsOk;

class FetchedFileStore : public testing::Test {
 protected:
  // Members start in declaration order, so db must come first: store is built on db.app and link
  // is added through db.
  testing_util::PipelineDB db;
  Store store{*db.app};
  std::string link = db.AddLink("http://example.com/");

  std::string storedPath(const FetchedFile& f) {
    return db.app->DataDir() + "/storage/" + testing_util::kFetchedFilesId + "/" + f.ID + "/" + f.File;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts every fetched_files record; a failed lookup counts as 0.
  size_t fileCount() {
    auto all = db.records().FindRecordsByFilter("fetched_files", "", "", 0, 0);
    return all.ok() ? all->size() : 0;
  }
};

TEST_F(FetchedFileStore, CreateStoresThePageUnderADerivedName) {
  auto id = store.Create(link, "<html>hello</html>", "page.html");
  ASSERT_THAT(id, IsOk());
  EXPECT_THAT(*id, MatchesRegex("[a-z0-9]{15}"));
  auto f = store.Get(*id);
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(f->ID, *id);
  EXPECT_EQ(f->LinkID, link);
  // The given name "page.html" becomes page_ plus ten characters plus .html.
  EXPECT_THAT(f->File, MatchesRegex("page_[a-z0-9]{10}\\.html"));
  EXPECT_FALSE(f->Created.IsZero());
  EXPECT_EQ(readFile(storedPath(*f)), "<html>hello</html>");

  // Whatever the content, the name keeps ".html"; the same name twice gives two stored names.
  auto pdf = store.Create(link, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "page.html");
  ASSERT_THAT(pdf, IsOk());
  auto second = store.Get(*pdf);
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(second->File, MatchesRegex("page_[a-z0-9]{10}\\.html"));
  EXPECT_NE(second->File, f->File);
}

TEST_F(FetchedFileStore, CreateFailuresWriteNothing) {
  EXPECT_THAT(store.Create(link, "", "page.html"), ErrorText("cannot create an empty file"));
  EXPECT_THAT(store.Create(link, std::string(5242881, 'a'), "page.html"),
              ErrorText("file: Failed to upload page.html - the maximum allowed file size is "
                        "5242880 bytes.."));
  EXPECT_THAT(store.Create("nosuchlink00000", "x", "page.html"),
              ErrorText("link: Failed to find all relation records with the provided ids."));
  EXPECT_EQ(fileCount(), 0u);
  // No failed create leaves the collection's storage folder behind.
  EXPECT_FALSE(std::filesystem::exists(db.app->DataDir() + "/storage/" + testing_util::kFetchedFilesId));

  EXPECT_THAT(store.Create(link, std::string(5242880, 'a'), "page.html"), IsOk());
  EXPECT_EQ(fileCount(), 1u);
}

TEST_F(FetchedFileStore, GetByLinkNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = store.Create(link, "page " + std::to_string(i), "page.html");
    ASSERT_THAT(id, IsOk());
    // Inserting at the front keeps ids newest first, which is the order GetByLink is expected to
    // return.
    ids.insert(ids.begin(), *id);
    // The pause keeps the Created times apart, so the expected order is well defined.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  auto files = store.GetByLink(link);
  ASSERT_THAT(files, IsOk());
  ASSERT_EQ(files->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*files)[i].ID, ids[i]);

  // A link with no files gives an ok, empty list rather than an error.
  auto none = store.GetByLink(db.AddLink("http://other.example/"));
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

TEST_F(FetchedFileStore, DeleteRemovesRowAndFolder) {
  auto id = store.Create(link, "bytes", "page.html");
  ASSERT_THAT(id, IsOk());
  auto f = store.Get(*id);
  ASSERT_THAT(f, IsOk());
  std::string folder = db.app->DataDir() + "/storage/" + testing_util::kFetchedFilesId + "/" + *id;
  ASSERT_TRUE(std::filesystem::exists(folder));

  EXPECT_THAT(store.Delete(*id), IsOk());
  // Waits for the records' background work before the folder is checked.
  db.records().WaitBackground();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_THAT(store.Get(*id), ErrorText("sql: no rows in result set"));
  // Deleting the same id a second time fails like Get does.
  EXPECT_THAT(store.Delete(*id), ErrorText("sql: no rows in result set"));
}

TEST(FetchedFileStoreWithoutCollection, ReportsNoRows) {
  // Without the collections, both Create and Get report no rows.
  testing_util::PipelineDB db(/*withCollections=*/false);
  Store store(*db.app);
  EXPECT_THAT(store.Create("x", "bytes", "page.html"), ErrorText("sql: no rows in result set"));
  EXPECT_THAT(store.Get("x"), ErrorText("sql: no rows in result set"));
}

}  // namespace
}  // namespace fetched_file::host

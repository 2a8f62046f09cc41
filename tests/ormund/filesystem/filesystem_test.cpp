#include "ormund/filesystem/filesystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "ormund/filesystem/file_name.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::filesystem {
namespace {

using testing_util::ErrorIs;
using testing_util::ErrorText;
using testing_util::IsOk;

TEST(FileNameTest, StoredNames) {
  struct Case {
    const char* name;
    std::string given;
    std::string bytes;
    const char* pattern;  // the random parts as [a-z0-9]{10}
  } cases[] = {
      {"plain", "page.html", "x", "^page_[a-z0-9]{10}\\.html$"},
      {"two extensions", "a.tar.gz", "x", "^a[a-z0-9]{10}_[a-z0-9]{10}\\.tar\\.gz$"},
      {"last two dots", "a.b.c.d", "x", "^a_b_[a-z0-9]{10}\\.c\\.d$"},
      {"snake case", "My Report-Final(2).PDF", "x", "^my_report_final_2_[a-z0-9]{10}\\.PDF$"},
      {"camel case", "HelloWorld.txt", "x", "^hello_world_[a-z0-9]{10}\\.txt$"},
      {"bad extension chars", "page.ht ml", "x", "^page_[a-z0-9]{10}\\.html$"},
      {"no extension, html bytes", "index", "<!DOCTYPE html><p>", "^index_[a-z0-9]{10}\\.html$"},
      {"no extension, binary", "blob", std::string("\x00\x01", 2), "^blob_[a-z0-9]{10}$"},
      {"pdf content keeps given extension", "page.html", "%PDF-1.4", "^page_[a-z0-9]{10}\\.html$"},
      {"long extension", "a.bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "x",
       "^a[a-z0-9]{10}_[a-z0-9]{10}\\.bbbbbbbbbbbbbbbbbbbb$"},
      {"non-ascii splits", "caf\xc3\xa9_menu.txt", "x", "^caf_menu_[a-z0-9]{10}\\.txt$"},
      {"long base", std::string(150, 'x') + ".txt", "x", "^x{100}_[a-z0-9]{10}\\.txt$"},
      {"traversal stays one name", "../../etc/passwd", "x", "^[a-z0-9]{10}_[a-z0-9]{10}\\.\\.etcpasswd$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = StoredFileName(c.given, c.bytes);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << got;
  }
  EXPECT_NE(StoredFileName("page.html", "x"), StoredFileName("page.html", "x"));
}

// What a crash leaves of an upload (its temporary file) goes at the next start; stored files stay.
TEST(LocalFileSystemTest, RemovesUnfinishedUploadsOnly) {
  testing_util::TempDir dir;
  LocalFileSystem fs(dir.Join("storage"));
  EXPECT_THAT(fs.RemoveUnfinishedUploads(), IsOk()) << "no storage folder yet";
  ASSERT_THAT(fs.Upload("c1/r1/a.txt", "kept"), IsOk());
  ASSERT_THAT(fs.Upload("c1/r1/b.tmp_12345678", "kept too"), IsOk());
  const std::string leftover = dir.Join("storage/c1/r1/.c.txt.tmp_abcdefgh");
  { std::ofstream(leftover) << "half"; }
  EXPECT_THAT(fs.RemoveUnfinishedUploads(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(*fs.Read("c1/r1/a.txt"), "kept");
  EXPECT_EQ(*fs.Read("c1/r1/b.tmp_12345678"), "kept too");
}

// In a directory shared by several nodes, a young temporary file may be another node's upload in
// flight: only those older than the age limit are taken for leftovers.
TEST(LocalFileSystemTest, SharedRootRemovesOnlyOldUnfinishedUploads) {
  testing_util::TempDir dir;
  LocalFileSystem fs(dir.Join("storage"), /*shared=*/true);
  ASSERT_THAT(fs.Upload("c1/r1/a.txt", "kept"), IsOk());
  const std::string young = dir.Join("storage/c1/r1/.b.txt.tmp_abcdefgh");
  const std::string old = dir.Join("storage/c1/r1/.c.txt.tmp_abcdefgh");
  { std::ofstream(young) << "in flight"; }
  { std::ofstream(old) << "crashed"; }
  namespace sfs = std::filesystem;
  sfs::last_write_time(old, sfs::file_time_type::clock::now() - kSharedUnfinishedAge - std::chrono::minutes(1));
  sfs::last_write_time(young, sfs::file_time_type::clock::now() - kSharedUnfinishedAge + std::chrono::minutes(5));
  EXPECT_THAT(fs.RemoveUnfinishedUploads(), IsOk());
  EXPECT_TRUE(sfs::exists(young));
  EXPECT_FALSE(sfs::exists(old));
  EXPECT_EQ(*fs.Read("c1/r1/a.txt"), "kept");

  LocalFileSystem alone(dir.Join("storage"));  // one process: every leftover is its own
  EXPECT_THAT(alone.RemoveUnfinishedUploads(), IsOk());
  EXPECT_FALSE(sfs::exists(young));
}

TEST(LocalFileSystemTest, StatAndReadRange) {
  testing_util::TempDir dir;
  LocalFileSystem fs(dir.Join("storage"));
  const std::string bytes = std::string(300 * 1024, 'x') + "tail";
  ASSERT_THAT(fs.Upload("c1/r1/a.bin", bytes), IsOk());
  auto info = fs.Stat("c1/r1/a.bin");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->size, static_cast<int64_t>(bytes.size()));
  EXPECT_FALSE(info->modTime.IsZero());
  std::string got;
  int pieces = 0;
  auto sink = [&](std::string_view p) {
    got.append(p);
    ++pieces;
    return Error();
  };
  ASSERT_THAT(fs.ReadRange("c1/r1/a.bin", 2, static_cast<int64_t>(bytes.size()) - 2, sink), IsOk());
  EXPECT_EQ(got, bytes.substr(2));
  EXPECT_GT(pieces, 1) << "a large range comes in pieces";
  EXPECT_THAT(fs.ReadRange("c1/r1/a.bin", static_cast<int64_t>(bytes.size()) - 2, 5, sink),
              ErrorText("reading c1/r1/a.bin: the file is shorter than the range"));
  const Error stop = Error::New("client gone");
  EXPECT_THAT(fs.ReadRange("c1/r1/a.bin", 0, 10, [&](std::string_view) { return stop; }), ErrorIs(stop));
  EXPECT_THAT(fs.Stat("c1/r1/none"), ErrorIs(ErrNotFound));
  EXPECT_THAT(fs.ReadRange("c1/r1/none", 0, 1, sink), ErrorIs(ErrNotFound));
}

TEST(LocalFileSystemTest, UploadReadDeleteAndKeys) {
  testing_util::TempDir dir;
  LocalFileSystem fs(dir.Join("storage"));
  ASSERT_THAT(fs.Upload("c1/r1/a.txt", "hello"), IsOk());
  ASSERT_THAT(fs.Upload("c1/r1/a.txt", "again"), IsOk());
  EXPECT_EQ(*fs.Read("c1/r1/a.txt"), "again");
  EXPECT_TRUE(*fs.Exists("c1/r1/a.txt"));
  EXPECT_THAT(fs.Read("c1/r1/none"), ErrorIs(ErrNotFound));
  EXPECT_THAT(fs.Delete("c1/r1/a.txt"), IsOk());
  EXPECT_THAT(fs.Delete("c1/r1/a.txt"), ErrorIs(ErrNotFound));
  ASSERT_THAT(fs.Upload("c1/r2/b.txt", "b"), IsOk());
  EXPECT_THAT(fs.DeletePrefix("c1/r2/"), IsOk());
  EXPECT_FALSE(*fs.Exists("c1/r2/b.txt"));
  EXPECT_THAT(fs.DeletePrefix("c1/none/"), IsOk());

  struct Case {
    const char* key;
    const char* error;
  } bad[] = {
      {"", "invalid file key: empty"},
      {"/etc/passwd", R"(invalid file key "/etc/passwd")"},
      {"../x", R"(invalid file key "../x")"},
      {"a/../../x", R"(invalid file key "a/../../x")"},
      {"a//b", R"(invalid file key "a//b")"},
      {"a/./b", R"(invalid file key "a/./b")"},
      {"a\\b", R"(invalid file key "a\\b")"},
      {"a/..", R"(invalid file key "a/..")"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.key);
    EXPECT_THAT(fs.Upload(c.key, "x"), ErrorText(c.error));
    EXPECT_THAT(fs.DeletePrefix(c.key), ErrorText(c.error));
  }
}

}  // namespace
}  // namespace ormund::filesystem

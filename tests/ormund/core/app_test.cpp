/*
 * Checks how App bootstraps its data directory. A fresh App starts unbootstrapped. Bootstrap
 * creates missing parent directories and both database files, and removes a leftover temporary
 * directory. A second Bootstrap succeeds. When the path lies under a plain file, Bootstrap fails
 * with the system's error text and the App stays unbootstrapped.
 */
#include "ormund/core/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ormund/db/database.h"
#include "ormund/records/store.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::core {
namespace {

using testing_util::IsOk;
namespace fs = std::filesystem;

TEST(AppTest, BootstrapPreparesTheDataDirectory) {
  testing_util::TempDir dir;
  AppConfig cfg;
  cfg.dataDir = dir.Join("nested/hx_data");
  // Plants a leftover temporary directory that has a subdirectory inside it, so the later check
  // shows Bootstrap removes it with its contents, not only when it is empty.
  fs::create_directories(cfg.dataDir + "/.hx_temp_to_delete/x");
  App app(cfg);
  EXPECT_FALSE(app.IsBootstrapped());
  ASSERT_THAT(app.Bootstrap(), IsOk());
  EXPECT_TRUE(app.IsBootstrapped());
  EXPECT_TRUE(fs::exists(cfg.dataDir + "/data.db"));
  EXPECT_TRUE(fs::exists(cfg.dataDir + "/auxiliary.db"));
  EXPECT_FALSE(fs::exists(cfg.dataDir + "/.hx_temp_to_delete"));
  // A freshly made data directory has no collections.
  EXPECT_TRUE(app.Records().Collections().empty());
  // The auxiliary file is a usable database of its own.
  EXPECT_THAT(app.AuxDB().Write([](db::Tx& tx) {
    return tx.conn().ExecScript("CREATE TABLE IF NOT EXISTS _logs (id TEXT PRIMARY KEY, data JSON)");
  }),
              IsOk());
  // A second bootstrap reopens cleanly.
  ASSERT_THAT(app.Bootstrap(), IsOk());
  // Resetting returns the App to the state it had after construction, as the check below confirms.
  app.ResetBootstrapState();
  EXPECT_FALSE(app.IsBootstrapped());
}

TEST(AppTest, BootstrapFailsOnAnUnusableDirectory) {
  testing_util::TempDir dir;
  std::string file = dir.Join("plain-file");
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  AppConfig cfg;
  // The parent of dataDir is a regular file, so creating the directory fails with "Not a
  // directory". The error text carries the path and then that message.
  cfg.dataDir = file + "/hx_data";
  App app(cfg);
  EXPECT_THAT(app.Bootstrap(),
              testing_util::ErrorText("creating the data directory " + cfg.dataDir + ": Not a directory"));
  EXPECT_FALSE(app.IsBootstrapped());
}

}  // namespace
}  // namespace ormund::core

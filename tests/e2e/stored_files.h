// Helpers of the crash and disk-fault tests for the files of `fetched_files`: the multipart body
// of an upload, and the check that stored files and their records match one for one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/e2e/server_process.h"
#include "tests/testing/collections.h"

namespace e2e {

inline const std::string kFetchedFilesDir = "/storage/" + testing_util::kFetchedFilesId + "/";

// A multipart/form-data body (boundary "xYzBoundary") for a fetched_files record of linkId.
inline std::string UploadBody(const std::string& linkId, const std::string& bytes) {
  return "--xYzBoundary\r\nContent-Disposition: form-data; name=\"link\"\r\n\r\n" + linkId +
         "\r\n--xYzBoundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         bytes + "\r\n--xYzBoundary--\r\n";
}
inline constexpr char kUploadType[] = "Content-Type: multipart/form-data; boundary=xYzBoundary";

// fetched_files id -> stored file name, after checking that every record has its file and every
// stored file (partial ones included) has its record.
inline std::map<std::string, std::string> CheckFilesMatchRecords(const Workspace& ws) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& row : Query(ws.DataDB(), "SELECT id, file FROM fetched_files")) files[row[0]] = row[1];
  for (const auto& [id, name] : files) {
    EXPECT_TRUE(fs::exists(ws.DataDir() + kFetchedFilesDir + id + "/" + name)) << "record " << id << " without its file";
  }
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(ws.DataDir() + kFetchedFilesDir, ec)) {
    const std::string id = dir.path().filename();
    for (const auto& f : fs::recursive_directory_iterator(dir.path())) {
      auto it = files.find(id);
      EXPECT_TRUE(it != files.end() && it->second == f.path().filename().string())
          << "stored file " << f.path() << " without its record";
    }
  }
  return files;
}

}  // namespace e2e

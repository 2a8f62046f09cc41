// App: the host application handle. It owns the data directory path and, once bootstrapped, the
// two data files (data.db with the collections and records, auxiliary.db with the log store), the
// file storage (<data dir>/storage) and the record store. Given a database URL, both data
// "files" are one PostgreSQL database instead (the request log's `_logs` beside the records);
// the data directory then keeps only local things (stored files, temporary files). The program's stores hold an App& and
// reach the record store through Records().
// Threads: Bootstrap and ResetBootstrapState run on one thread while nothing else uses the App;
// between them every accessor may be called from any thread (the objects they return are
// thread-safe themselves).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ormund/core/events.h"
#include "ormund/core/hook.h"
#include "ormund/filesystem/storage.h"
#include "ormund/settings/settings.h"
#include "ormund/util/error.h"

namespace ormund::db {
class Database;
}
namespace ormund::filesystem {
class FileSystem;
}
namespace ormund::records {
class Store;
}
namespace ormund::log {
class Logger;
}

namespace ormund::core {

struct AppConfig {
  std::string dataDir = "hx_data";
  // A postgres:// URL: keep everything in that database instead of data.db and auxiliary.db.
  // It may hold a password: never log or show it (db::RedactUrl).
  std::string databaseUrl;
  bool dev = false;  // print every SQL statement of data.db to standard output
  std::chrono::seconds queryTimeout{30};
  // The environment variable whose value (32 characters) encrypts the stored settings; "": none.
  std::string encryptionEnv;
  // Reader pools of the two data files (each also has its single writer connection).
  int dataMaxOpen = 120, dataMaxIdle = 64;  // enough idle readers for a busy server
  int auxMaxOpen = 20, auxMaxIdle = 3;
  // Where stored files live; by default the data directory's "storage" folder.
  filesystem::StorageConfig storage;
};

class App {
 public:
  explicit App(AppConfig config = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Prepares the data directory: closes what an earlier bootstrap opened, creates the directory
  // (0777 before the umask), opens data.db and auxiliary.db (or the database URL), opens the file
  // storage and the record store (creating `_collections`, loading the collections), and deletes
  // ".hx_temp_to_delete". The schema work (the engine's helper functions, `_logs`,
  // `_collections`) runs under the database's schema lock, so that nodes sharing one database
  // may start together.
  Error Bootstrap();
  // Closes the data files and the record store (waiting for its background work).
  void ResetBootstrapState();
  bool IsBootstrapped() const { return store_ != nullptr; }

  const AppConfig& config() const { return config_; }
  const std::string& DataDir() const { return config_.dataDir; }
  // The folder of the stored files on this machine: inside the data directory, or the shared
  // directory of the storage configuration; "" when they are kept in S3.
  std::string StorageDir() const;
  bool IsDev() const { return config_.dev; }

  // Valid only while bootstrapped.
  db::Database& DataDB();
  db::Database& AuxDB();
  filesystem::FileSystem& Files();
  records::Store& Records();

  settings::SettingsHolder& Settings() { return settings_; }

  // The host's structured logger, made with the App (printing to the console in development
  // mode). While bootstrapped, its entries are also stored in auxiliary.db (`_logs`); closing
  // the data files writes the pending ones first. Valid for the App's whole life.
  log::Logger& Logger() { return *logger_; }

  // Lifecycle hooks (events.h): the serve command triggers OnServe each time the server starts;
  // OnTerminate runs once when the process ends.
  Hook<ServeEvent>& OnServe() { return onServe_; }
  Hook<TerminateEvent>& OnTerminate() { return onTerminate_; }
  // Record changes, after their commit (events.h). Bind before the server starts.
  Hook<RecordEvent>& OnRecordChange() { return onRecordChange_; }

  // Restarting the process (a restored backup is swapped in at the next start). The command line
  // host sets the restarter; RequestRestart returns false when none is set (tests, embedding),
  // and the caller then tells the operator to restart. Set before serving, then read-only.
  void SetRestarter(std::function<void()> fn) { restarter_ = std::move(fn); }
  bool RequestRestart() {
    if (!restarter_) return false;
    restarter_();
    return true;
  }

 private:
  AppConfig config_;
  std::unique_ptr<db::Database> data_;
  std::unique_ptr<db::Database> aux_;
  std::unique_ptr<filesystem::FileSystem> files_;
  std::unique_ptr<records::Store> store_;
  settings::SettingsHolder settings_;
  std::unique_ptr<log::Logger> logger_;  // borrows settings_, so declared after it
  Hook<ServeEvent> onServe_;
  Hook<TerminateEvent> onTerminate_;
  Hook<RecordEvent> onRecordChange_;
  std::function<void()> restarter_;
};

}  // namespace ormund::core

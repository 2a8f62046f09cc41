/*
 * Builds and tears down the App's bootstrapped state. Bootstrap opens data.db (or the URL), then
 * auxiliary.db, sets the log store as the logger's sink, opens the file storage, and builds the
 * record store, whose change listener feeds OnRecordChange. Each failure after the first open
 * calls ResetBootstrapState, which closes everything in reverse order, so no half-open state is
 * left behind. The accessors dereference the owned pointers, so Bootstrap must have succeeded
 * first.
 */
#include "ormund/core/app.h"

#include <cstdio>
#include <filesystem>

#include "ormund/db/database.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/log/log_store.h"
#include "ormund/log/logger.h"
#include "ormund/records/store.h"

namespace ormund::core {

namespace fs = std::filesystem;

std::string App::StorageDir() const {
  if (config_.storage.UsesS3()) return "";
  // A shared directory takes precedence over the data directory's own "storage" folder, which is
  // the same default passed to OpenStorage in Bootstrap.
  if (!config_.storage.sharedDir.empty()) return config_.storage.sharedDir;
  return (fs::path(config_.dataDir) / "storage").string();
}

App::App(AppConfig config) : config_(std::move(config)) {
  log::Options lo;
  lo.dev = config_.dev;
  lo.settings = &settings_;
  logger_ = std::make_unique<log::Logger>(std::move(lo));
}

App::~App() { ResetBootstrapState(); }

void App::ResetBootstrapState() {
  // The store goes first because it was built on *data_ and *files_.
  store_.reset();  // drains its background work first
  files_.reset();
  // Flushing while aux_ is still open lets the pending entries reach `_logs`; detaching the sink
  // keeps the logger from writing into a closed store afterwards.
  if (logger_ && aux_) {  // the pending entries go to auxiliary.db before it closes
    (void)logger_->Flush();
    logger_->SetSink(nullptr);
  }
  aux_.reset();
  data_.reset();
}

Error App::Bootstrap() {
  // A second Bootstrap first closes what the first one opened.
  ResetBootstrapState();
  std::error_code ec;
  fs::create_directories(config_.dataDir, ec);  // 0777 before the umask
  if (ec) return Errorf("creating the data directory %s: %s", config_.dataDir, ec.message());

  db::Options data;
  data.path = (fs::path(config_.dataDir) / "data.db").string();
  if (!config_.databaseUrl.empty()) {
    // With the path cleared, Open uses the URL instead.
    data.path.clear();
    data.url = config_.databaseUrl;
  }
  data.maxOpen = config_.dataMaxOpen;
  data.maxIdle = config_.dataMaxIdle;
  // The seconds become milliseconds: the default 30 s becomes 30000 ms.
  data.queryTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.queryTimeout);
  if (config_.dev) {
    data.trace = [](std::string_view sql, std::chrono::nanoseconds elapsed) {
      // For example, 1234567 ns prints as "[1.23ms]".
      std::printf("[%.2fms] %.*s\n", static_cast<double>(elapsed.count()) / 1e6,
                  static_cast<int>(sql.size()), sql.data());
    };
  }
  auto d = db::Database::Open(std::move(data));
  if (!d.ok()) return d.error();
  data_ = std::move(*d);

  db::Options aux;
  aux.path = (fs::path(config_.dataDir) / "auxiliary.db").string();
  if (!config_.databaseUrl.empty()) {
    aux.path.clear();
    aux.url = config_.databaseUrl;  // `_logs` beside the records: no table names are shared
  }
  aux.maxOpen = config_.auxMaxOpen;
  aux.maxIdle = config_.auxMaxIdle;
  aux.queryTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.queryTimeout);
  auto a = db::Database::Open(std::move(aux));
  if (!a.ok()) {
    ResetBootstrapState();
    return a.error();
  }
  aux_ = std::move(*a);

  std::shared_ptr<log::LogStore> logs;
  // The schema lock is taken on the data database even though `_logs` is created through aux_, so
  // that nodes sharing one database serialise this schema work.
  if (Error err = data_->WithSchemaLock([&]() -> Error {
        auto opened = log::LogStore::Open(*aux_);
        if (!opened.ok()) return opened.error();
        logs = std::move(*opened);
        return Error();
      })) {
    ResetBootstrapState();
    return err;
  }
  logger_->SetSink(logs);

  auto files = filesystem::OpenStorage(config_.storage, (fs::path(config_.dataDir) / "storage").string());
  if (!files.ok()) {
    ResetBootstrapState();
    return files.error();
  }
  files_ = std::move(*files);
  auto store = std::make_unique<records::Store>(
      *data_, *files_,
      [this](records::LogLevel level, std::string_view message, const records::LogAttrs& attrs) {
        log::Data data;
        for (const auto& [k, v] : attrs) data.emplace(k, v);
        logger_->Log(static_cast<int>(level), std::string(message), std::move(data));
      });
  store->SetChangeListener([this](records::ChangeAction action, const records::Record& r) {
    // Without handlers, no event is built.
    if (onRecordChange_.Length() == 0) return;
    RecordEvent e(*this, action, r);
    // The commit has already happened, so a handler error is only logged as a warning.
    if (Error err = onRecordChange_.Trigger(e)) {
      logger_->Warn("Record change handler failed", {{"error", err.Text()}});
    }
  });
  if (Error err = data_->WithSchemaLock([&] { return store->Init(); })) {
    ResetBootstrapState();
    return err;
  }
  // store_ is set only after Init succeeded, so IsBootstrapped stays false on any failure.
  store_ = std::move(store);

  // A failure to delete the folder leaves ec set but does not fail the bootstrap.
  fs::remove_all(fs::path(config_.dataDir) / ".hx_temp_to_delete", ec);
  return Error();
}

db::Database& App::DataDB() { return *data_; }
db::Database& App::AuxDB() { return *aux_; }
filesystem::FileSystem& App::Files() { return *files_; }
records::Store& App::Records() { return *store_; }

}  // namespace ormund::core

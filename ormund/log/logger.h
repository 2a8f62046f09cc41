// Logger: the host's structured logger. An entry has a time, a level (debug -4, info 0, warn 4,
// error 8; any other number is allowed), a message and data (a JSON object). Log() only queues
// the entry, its data already written as JSON text once (the console and the store use that
// text). One background thread prints entries to the console in development mode ("DEBUG msg"
// and, with data, "└─ {json}"), and hands the entries whose level reaches the minimum level
// setting, each named by a time-ordered id, to the Sink in batches of at most 200: when a batch
// is full, 3 seconds after the last entry, and at the latest 30 seconds after the oldest waiting
// one (so a steady trickle of entries is never held for long). Under a steady stream, full
// batches that fill within Options::groupDelay of the last write are written together. Nothing
// is stored while the retention setting (logs.maxDays) is 0. The same thread runs the retention
// clean-up every 6 hours (00:00, 06:00, 12:00, 18:00 UTC).
// The queue is bounded (Options::maxPending entries not yet stored): when it is full, Log() drops
// the new entry at once rather than wait; drops are counted (Dropped()) and reported on standard
// error, at most every 10 seconds and at close.
// Callers: everything in the host and the program; the application owns one Logger.
// Thread-safe: every method may be called from any thread; Log() never blocks on the sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "ormund/settings/settings.h"
#include "ormund/util/error.h"
#include "ormund/util/time.h"

namespace ormund::log {

inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// One data value of an entry: null, bool, integer, number, text, or an already written JSON text.
class Value {
 public:
  struct RawJSON {
    std::string text;
  };
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}   // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  static Value JSON(std::string text) {
    Value v;
    v.v_ = RawJSON{std::move(text)};
    return v;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  // Appends the value as JSON.
  void AppendJSON(std::string& out) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, RawJSON> v_;
};

// The data of an entry, for callers that log now and then; keys in byte order. A hot path writes
// the JSON object itself (json::Writer, keys in byte order) and calls LogJSON().
using Data = std::map<std::string, Value, std::less<>>;

// The JSON object of a data map ("{}" when empty).
std::string DataJSON(const Data& data);

struct Entry {
  // 15 characters a-z0-9: the creation time (see TimeOrderedId), then random. Given by the
  // logger's thread to the entries it stores, before the Sink sees them.
  std::string id;
  Time created;
  int level = kInfo;
  std::string message;
  std::string data = "{}";  // a JSON object text
};

// Where stored entries go. Called only from the logger's own thread (and from DeleteExpired()).
class Sink {
 public:
  virtual ~Sink() = default;
  // Stores the entries (at most Options::batchSize), all or none.
  virtual Error Write(std::span<const Entry> batch) = 0;
  // Stores batches that are ready together, in order; stored says how many were stored before
  // an error. By default each goes through Write(); a store that can commit them at once does so
  // (one transaction costs far less than one per batch), all or none.
  virtual Error WriteBatches(std::span<const std::span<const Entry>> batches, size_t& stored);
  // Deletes the entries created before cutoff.
  virtual Error DeleteOlderThan(Time cutoff) = 0;
};

// The console label of a level: "DEBUG", "INFO", "WARN", "ERROR", or "[n]".
std::string LevelLabel(int level);
// The console lines of an entry, without colours: "<LABEL> <message>\n" and, with data,
// "└─ <data json>\n".
std::string ConsoleLines(const Entry& e);

struct Options {
  bool dev = false;  // print every entry to the console
  // Source of logs.minLevel and logs.maxDays; the defaults (0 and 5) when null. Borrowed.
  const settings::SettingsHolder* settings = nullptr;
  std::shared_ptr<Sink> sink;  // null: entries are not stored
  // Receives console text in development mode; default: standard output, coloured on a terminal.
  std::function<void(std::string_view)> console;
  size_t batchSize = 200;
  std::chrono::milliseconds flushDelay{3000};   // quiet time after the last entry
  std::chrono::milliseconds maxDelay{30000};    // longest wait of a stored entry
  // A full batch that fills this soon after the last write waits for the rest of this time, so
  // that under a steady stream several batches share one commit.
  std::chrono::milliseconds groupDelay{15};
  bool cleanupJob = true;                        // run the 6-hourly retention clean-up
  size_t maxPending = 20000;                     // entries queued and not yet stored, at most
};

class Logger {
 public:
  explicit Logger(Options opts);
  ~Logger();  // Close()
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(int level, std::string message, const Data& data = {});
  // Log() with the data already written: a JSON object text with its keys in byte order ("" is
  // taken as "{}"). It is stored and printed as given.
  void LogJSON(int level, std::string message, std::string dataJSON);
  void Debug(std::string message, const Data& data = {}) { Log(kDebug, std::move(message), data); }
  void Info(std::string message, const Data& data = {}) { Log(kInfo, std::move(message), data); }
  void Warn(std::string message, const Data& data = {}) { Log(kWarn, std::move(message), data); }
  void Error(std::string message, const Data& data = {}) { Log(kError, std::move(message), data); }

  // Replaces the sink (the application opens auxiliary.db after the logger starts). Entries
  // already waiting go to the new sink.
  void SetSink(std::shared_ptr<Sink> sink);
  void SetDev(bool dev);

  // Prints and stores everything logged before the call, then returns the last sink error.
  ormund::Error Flush();
  // Flushes and stops the background thread; later entries are dropped. Idempotent.
  void Close();
  // Entries dropped so far because the queue was full.
  uint64_t Dropped() const;

  // Deletes the stored entries older than the retention setting (nothing when it is 0).
  ormund::Error DeleteExpired();
  // The run of the clean-up job that follows t: the next whole hour divisible by 6, in UTC.
  static Time NextCleanup(Time t);

 private:
  void run();
  int minLevel() const;
  int maxDays() const;
  void printLocked(const Entry& e);

  void enqueue(Entry e);

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // wakes the thread
  std::condition_variable doneCv_;  // wakes Flush() callers
  // Entries not yet taken by the thread; guarded by mu_. The thread swaps it with a vector it has
  // emptied, so both keep their capacity and queueing an entry allocates nothing more.
  std::vector<Entry> incoming_;
  // Arrival of the newest entry and of the oldest one in incoming_; guarded by mu_. The thread
  // reads them when it wakes, so entries need not wake it one by one.
  std::chrono::steady_clock::time_point lastLogged_{}, firstIncoming_{};
  // Entries the thread holds back for the next batch; guarded by mu_. With none, the next entry
  // must wake it to start the quiet-time clock; otherwise only a full batch (these and the
  // incoming ones), a flush or a close wakes it.
  size_t waiting_ = 0;
  // The thread holds full batches back until the group delay ends: a full batch need not wake it.
  // Guarded by mu_.
  bool grouping_ = false;
  // The thread has been woken since it last began to wait, so Log() need not wake it again.
  // Guarded by mu_.
  bool woken_ = false;
  // Entries queued and not yet stored or discarded (an upper bound while the thread works); Log()
  // drops a new entry when it reaches opts_.maxPending. Guarded by mu_.
  size_t unstored_ = 0;
  uint64_t dropped_ = 0;            // entries dropped by Log(); guarded by mu_
  uint64_t logged_ = 0;             // entries queued so far; guarded by mu_
  uint64_t handled_ = 0;            // entries printed and stored (or dropped); guarded by mu_
  bool flushRequested_ = false;     // guarded by mu_
  bool closing_ = false;            // guarded by mu_
  bool stopped_ = false;            // the thread has ended; guarded by mu_
  ormund::Error lastErr_;           // guarded by mu_
  std::mutex sinkMu_;               // guards opts_.sink and sink calls
  std::mutex joinMu_;               // one Close() joins the thread
  std::thread thread_;
};

}  // namespace ormund::log

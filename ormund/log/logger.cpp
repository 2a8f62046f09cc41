/*
 * Implements the queued logger. Log() and LogJSON() build an Entry whose data is serialised to
 * JSON once, and enqueue() appends it to incoming_ under mu_, waking the background thread only
 * when it has work to do now. run() swaps incoming_ out, prints the entries in development mode,
 * gives each entry it keeps an id and moves it to pending, then hands full or overdue batches to
 * the Sink while holding sinkMu_. Flush() and Close() work with the thread through
 * flushRequested_, closing_, the logged_ and handled_ counters, and doneCv_. The same loop also
 * reports drops and runs the 6-hourly retention clean-up.
 */
#include "ormund/log/logger.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "ormund/util/json.h"
#include "ormund/util/random.h"

namespace ormund::log {

void Value::AppendJSON(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(double d) const { json::AppendNumber(out, d); }
    void operator()(const std::string& s) const { json::AppendString(out, s); }
    // Empty raw text is written as null, because an empty value would leave a key with nothing
    // after its colon and break the object.
    void operator()(const RawJSON& r) const { out += r.text.empty() ? "null" : r.text; }
  };
  std::visit(Visitor{out}, v_);
}

// Keys come out in the map's order, so {b:1, a:"x"} gives {"a":"x","b":1}. An empty map gives
// "{}", the same text Entry::data defaults to.
std::string DataJSON(const Data& data) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    v.AppendJSON(out);
  }
  out += '}';
  return out;
}

// Levels between the named ones, such as 2, fall to the default and print as "[2]".
std::string LevelLabel(int level) {
  switch (level) {
    case kDebug: return "DEBUG";
    case kInfo: return "INFO";
    case kWarn: return "WARN";
    case kError: return "ERROR";
    default: return "[" + std::to_string(level) + "]";
  }
}

std::string ConsoleLines(const Entry& e) {
  std::string out = LevelLabel(e.level);
  out += ' ';
  out += e.message;
  out += '\n';
  // "{}" is the default data and means no data, so the second line is skipped for it.
  if (e.data != "{}") {
    out += "└─ ";
    out += e.data;
    out += '\n';
  }
  return out;
}

namespace {

// The tests use >=, so an unnamed level takes the colour of the nearest named level at or below
// it: 6 is yellow like WARN, and -10 is magenta like DEBUG.
const char* levelColour(int level) {
  if (level >= kError) return "\x1b[1;31m";
  if (level >= kWarn) return "\x1b[1;33m";
  if (level >= kInfo) return "\x1b[1;36m";
  return "\x1b[1;35m";
}

// Flushes after every write so development output appears at once, even when stdout is a pipe.
void writeStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The monotonic clock as of the last tick (a few milliseconds coarse, and cheaper to read than
// the precise one): enough for the logger's deadlines, which are seconds.
std::chrono::steady_clock::time_point coarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // Built as a steady_clock time_point so run() can compare it with its own Clock::now() values
  // for lastEntry and oldest.
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void warnStderr(const std::string& s) {
  std::fprintf(stderr, "logger: %s\n", s.c_str());
  std::fflush(stderr);
}

}  // namespace

// Batches go one at a time and stop at the first error; stored counts the batches written before
// it, so a failure on the third of five leaves stored at 2.
Error Sink::WriteBatches(std::span<const std::span<const Entry>> batches, size_t& stored) {
  stored = 0;
  for (const auto& batch : batches) {
    if (Error err = Write(batch)) return err;
    ++stored;
  }
  return Error();
}

Logger::Logger(Options opts) : opts_(std::move(opts)) {
  // run() divides by batchSize and steps groups by it, so a zero batch size becomes 1.
  if (opts_.batchSize == 0) opts_.batchSize = 1;
  // The thread starts only after opts_ is final, since run() reads opts_ at once.
  thread_ = std::thread([this] { run(); });
}

Logger::~Logger() { Close(); }

void Logger::Log(int level, std::string message, const Data& data) {
  Entry e;
  e.created = Time::Now();
  e.level = level;
  e.message = std::move(message);
  // Empty data keeps the default "{}" without building any JSON.
  if (!data.empty()) e.data = DataJSON(data);
  enqueue(std::move(e));
}

void Logger::LogJSON(int level, std::string message, std::string dataJSON) {
  Entry e;
  e.created = Time::Now();
  e.level = level;
  e.message = std::move(message);
  // "" stands for no data and stays "{}"; any other text is kept unchecked.
  if (!dataJSON.empty()) e.data = std::move(dataJSON);
  enqueue(std::move(e));
}

void Logger::enqueue(Entry e) {
  bool wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Once Close() has begun, entries are discarded without being counted in dropped_.
    if (closing_) return;
    // unstored_ counts both the queued entries and those the thread holds back, so the bound
    // covers both; the thread recomputes it after each pass.
    if (unstored_ >= opts_.maxPending) {
      ++dropped_;  // reported by the thread
      return;
    }
    const auto now = coarseNow();
    // Set only when the queue was empty, so it marks the arrival of the oldest queued entry, which
    // the thread uses for maxDelay.
    if (incoming_.empty()) firstIncoming_ = now;
    lastLogged_ = now;
    incoming_.push_back(std::move(e));
    ++unstored_;
    ++logged_;
    // Waking the thread for every entry costs a context switch per request; it is woken when it
    // has something to do now: print (development mode), start its clock, or store a full batch,
    // and only once until it next waits.
    wake = !woken_ && (opts_.dev || waiting_ == 0 ||
                       (!grouping_ && waiting_ + incoming_.size() >= opts_.batchSize));
    if (wake) woken_ = true;
  }
  // Notifies after the lock is released, so the woken thread does not block on mu_ straight away.
  if (wake) cv_.notify_one();
}

uint64_t Logger::Dropped() const {
  std::lock_guard<std::mutex> l(mu_);
  return dropped_;
}

void Logger::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> l(sinkMu_);
  opts_.sink = std::move(sink);
}

void Logger::SetDev(bool dev) {
  std::lock_guard<std::mutex> l(mu_);
  opts_.dev = dev;
}

ormund::Error Logger::Flush() {
  std::unique_lock<std::mutex> l(mu_);
  if (stopped_) return lastErr_;
  // target is a snapshot of logged_, so entries queued after the call do not lengthen the wait.
  // The wait ends when the thread has taken them all and cleared flushRequested_, or when it has
  // stopped.
  uint64_t target = logged_;
  flushRequested_ = true;
  cv_.notify_one();
  doneCv_.wait(l, [&] { return (handled_ >= target && !flushRequested_) || stopped_; });
  return lastErr_;
}

void Logger::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // closing_ makes the thread's next pass write everything pending and then leave its loop.
    closing_ = true;
  }
  cv_.notify_one();
  std::lock_guard<std::mutex> jl(joinMu_);
  // joinMu_ makes concurrent Close() calls share one join; the id check stops a Close() made on
  // the logger's own thread from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  doneCv_.notify_all();
}

int Logger::minLevel() const {
  // Without a settings holder, a default-constructed Settings supplies the value.
  return opts_.settings ? opts_.settings->Get()->logs.minLevel : settings::Settings().logs.minLevel;
}

int Logger::maxDays() const {
  return opts_.settings ? opts_.settings->Get()->logs.maxDays : settings::Settings().logs.maxDays;
}

ormund::Error Logger::DeleteExpired() {
  int days = maxDays();
  if (days <= 0) return {};
  // With maxDays 5, the cutoff is now minus 5 × 86400 × 10^9 ns. A value of 0 or less turns
  // retention off, so nothing is deleted.
  Time cutoff = Time::FromUnixNanos(Time::Now().UnixNanos() - int64_t(days) * 86400 * 1000000000LL);
  // Holding sinkMu_ keeps SetSink from swapping the sink during the call and keeps the delete from
  // overlapping run()'s writes.
  std::lock_guard<std::mutex> l(sinkMu_);
  if (!opts_.sink) return {};
  return opts_.sink->DeleteOlderThan(cutoff);
}

Time Logger::NextCleanup(Time t) {
  constexpr int64_t kStep = 6 * 3600 * 1000000000LL;
  int64_t ns = t.UnixNanos();
  int64_t q = ns / kStep;
  // C++ division truncates toward zero, so negative times that are not on a step are moved down
  // one step to get the floor.
  if (ns < 0 && ns % kStep != 0) --q;
  // Always strictly after t: 13:41 UTC gives 18:00, and exactly 12:00 also gives 18:00.
  return Time::FromUnixNanos((q + 1) * kStep);
}

void Logger::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<Entry> batch;    // taken from incoming_; emptied before it is swapped back
  std::vector<Entry> pending;  // entries to store, oldest first
  std::vector<std::span<const Entry>> groups;  // the batches of one write
  RandomPool idPool;
  std::string console;
  Clock::time_point lastEntry{}, oldest{}, retryAfter{}, lastDropReport{}, lastWrite{};
  uint64_t reportedDrops = 0;
  Time nextCleanup = NextCleanup(Time::Now());
  // Colours are used only for the default stdout output and only on a terminal.
  const bool colour = !opts_.console && isatty(STDOUT_FILENO);

  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    // The swap takes every queued entry without copying; batch was emptied on the last pass, so
    // incoming_ gets back an empty vector that keeps its capacity.
    batch.swap(incoming_);
    const auto arrivedFirst = firstIncoming_;
    // lastEntry moves only when new entries arrived, so the quiet time is measured from the newest
    // entry.
    if (!batch.empty()) lastEntry = lastLogged_;
    // These values are copied under the lock so the rest of the pass can run without it.
    const bool flush = flushRequested_;
    const bool closing = closing_;
    const bool dev = opts_.dev;
    const uint64_t dropped = dropped_;
    l.unlock();

    const auto now = Clock::now();
    const size_t taken = batch.size();
    if (!batch.empty()) {
      const int minL = minLevel();
      const int days = maxDays();
      console.clear();
      for (auto& e : batch) {
        if (dev) {
          if (colour) {
            console += levelColour(e.level);
            console += LevelLabel(e.level);
            console += "\x1b[0m ";
            console += e.message;
            console += '\n';
            if (e.data != "{}") {
              console += "\x1b[2m└─ ";
              console += e.data;
              console += "\x1b[0m\n";
            }
          } else {
            console += ConsoleLines(e);
          }
        }
        // Entries below the minimum level, or any entry while retention is 0, are printed but not
        // stored.
        if (days > 0 && e.level >= minL) {
          e.id = TimeOrderedId(e.created.UnixMillis(), idPool);
          // When pending starts filling, oldest takes the queue's arrival time rather than this
          // pass's clock, so maxDelay counts from when the entry was logged.
          if (pending.empty()) oldest = arrivedFirst;
          pending.push_back(std::move(e));
        }
      }
      batch.clear();
      if (!console.empty()) (opts_.console ? opts_.console : writeStdout)(console);
    }

    // Decide what to write: full batches (held a moment when the last write was just now, so
    // that the next ones share its commit); the rest when quiet long enough, when the oldest
    // waited too long, or on request.
    ormund::Error writeErr;
    bool wroteAll = pending.empty();
    bool holding = false;
    // Until retryAfter has passed after a failure, only a flush or a close forces a write.
    if (!pending.empty() && (now >= retryAfter || flush || closing)) {
      const bool all = flush || closing || now - lastEntry >= opts_.flushDelay ||
                       now - oldest >= opts_.maxDelay;
      // Unless everything must go, only whole batches are taken: with batchSize 200 and 450
      // pending, n is 400 and 50 keep waiting.
      const size_t n = all ? pending.size() : pending.size() / opts_.batchSize * opts_.batchSize;
      // Whole batches are held while the last write is less than groupDelay old, so the next ones
      // can share its commit.
      holding = !all && n > 0 && now - lastWrite < opts_.groupDelay;
      if (n > 0 && !holding) {
        groups.clear();
        // Each group is a span into pending; when everything goes, the last group may be shorter
        // than batchSize.
        for (size_t at = 0; at < n; at += opts_.batchSize) {
          groups.emplace_back(pending.data() + at, std::min(n - at, opts_.batchSize));
        }
        // With no sink, stored stays at the full count, so the entries count as written and are
        // discarded.
        size_t stored = groups.size();
        std::lock_guard<std::mutex> sl(sinkMu_);
        ormund::Error err = opts_.sink ? opts_.sink->WriteBatches(groups, stored) : ormund::Error();
        size_t written = 0;
        for (size_t i = 0; i < stored; ++i) written += groups[i].size();
        if (err) {
          // They stay waiting and are tried again a little later; on close they are lost.
          writeErr = err;
          warnStderr("failed to store " + std::to_string(n - written) + " log entries: " + err.Text());
          retryAfter = now + opts_.flushDelay;
        }
        lastWrite = Clock::now();
        // After a partial write, the maxDelay clock of the entries left restarts from now.
        if (written > 0 && written < pending.size()) oldest = now;
        // The spans in groups point into pending and are not used after this erase.
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(written));
        wroteAll = pending.empty();
      }
    }
    // At close, unwritten entries are discarded with a warning.
    if (closing && !pending.empty()) {
      warnStderr("dropping " + std::to_string(pending.size()) + " log entries at close");
      pending.clear();
      wroteAll = true;
    }
    // A drop is reported the first time, at close, and otherwise at most every 10 seconds, each
    // report giving the count since the last one.
    if (dropped > reportedDrops &&
        (closing || reportedDrops == 0 || now - lastDropReport >= std::chrono::seconds(10))) {
      warnStderr("dropped " + std::to_string(dropped - reportedDrops) + " log entries: more than " +
                 std::to_string(opts_.maxPending) + " were waiting to be stored");
      reportedDrops = dropped;
      lastDropReport = now;
    }

    if (opts_.cleanupJob && !closing && !(Time::Now() < nextCleanup)) {
      if (auto err = DeleteExpired()) warnStderr("deleting old log entries: " + err.Text());
      nextCleanup = NextCleanup(Time::Now());
    }

    l.lock();
    // handled_ also counts entries taken this pass that are still pending; Flush() waits on
    // flushRequested_ being cleared for those.
    handled_ += taken;
    unstored_ = pending.size() + incoming_.size();
    if (writeErr) lastErr_ = writeErr;
    else if (wroteAll && flush) lastErr_ = ormund::Error();
    // A flush is finished only when everything is written (or a write failed) and nothing new
    // arrived; otherwise flushRequested_ stays set and the loop runs again.
    if (flush && (wroteAll || writeErr) && incoming_.empty()) {
      flushRequested_ = false;
      doneCv_.notify_all();
    }
    // The loop ends only once incoming_ is empty, so entries queued during the last pass are still
    // handled.
    if (closing && incoming_.empty()) break;

    // Sleep until something arrives or a deadline passes.
    auto deadline = Clock::now() + std::chrono::hours(1);
    if (!pending.empty()) {
      deadline = std::min({deadline, lastEntry + opts_.flushDelay, oldest + opts_.maxDelay});
      // After a failure, the thread sleeps at least until retryAfter, even when an earlier
      // deadline has passed.
      if (retryAfter > Clock::now()) deadline = std::max(deadline, retryAfter);
      if (holding) deadline = std::min(deadline, lastWrite + opts_.groupDelay);
    }
    if (dropped_ > reportedDrops) deadline = std::min(deadline, lastDropReport + std::chrono::seconds(10));
    if (opts_.cleanupJob) {
      auto untilCleanup = std::chrono::nanoseconds(nextCleanup.UnixNanos() - Time::Now().UnixNanos());
      deadline = std::min(deadline, Clock::now() + std::max(untilCleanup, std::chrono::nanoseconds(0)));
    }
    // These are published for enqueue()'s wake test; clearing woken_ lets the next entry that
    // qualifies notify again.
    waiting_ = pending.size();
    grouping_ = holding;
    woken_ = false;
    cv_.wait_until(l, deadline, [&] {
      // The predicate repeats enqueue()'s wake rule, plus flush and close.
      return flushRequested_ || closing_ || (!grouping_ && waiting_ + incoming_.size() >= opts_.batchSize) ||
             (!incoming_.empty() && (waiting_ == 0 || opts_.dev));
    });
    grouping_ = false;
  }
  // After the loop, handled_ is set to logged_ so pending Flush() waits end, and stopped_ makes
  // later Flush() calls return at once.
  handled_ = logged_;
  flushRequested_ = false;
  stopped_ = true;
  doneCv_.notify_all();
}

}  // namespace ormund::log

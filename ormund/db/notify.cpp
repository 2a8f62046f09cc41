/*
 * Carries short cross-process messages: NewNotifier returns a PostgreSQL notifier or a local one
 * that only enforces the payload limit. The PostgreSQL notifier publishes either through the
 * caller's transaction or on a session of its own opened on demand under pubMu_. It listens on a
 * second session owned by a background thread that polls its socket and an eventfd. Handlers and
 * resync callbacks are stored under mu_ and copied out before each call, so they run without the
 * lock. Only channels registered when a listening connection is made get a LISTEN, which is why
 * Listen comes before Start.
 */
#include "ormund/db/notify.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/db/detail/pg_session.h"
#include "ormund/fiber/fiber.h"

namespace ormund::db {

Notifier::~Notifier() = default;

namespace {

// Keeps the same payload limit as PostgreSQL so callers see one rule on either engine; every other
// call does nothing.
class LocalNotifier final : public Notifier {
 public:
  Error Publish(std::string_view, std::string_view payload, Tx*) override {
    if (payload.size() > kMaxPayload) return ErrPayloadTooLarge;
    return Error();
  }
  void Listen(std::string, Handler) override {}
  void OnResync(std::function<void()>) override {}
  Error Start() override { return Error(); }
  void Stop() override {}
  bool Shared() const override { return false; }
};

constexpr auto kReconnectPause = std::chrono::seconds(1);

class PgNotifier final : public Notifier {
 public:
  explicit PgNotifier(const Database& db) : url_(db.url()) {}
  ~PgNotifier() override { Stop(); }

  Error Publish(std::string_view channel, std::string_view payload, Tx* tx) override {
    if (payload.size() > kMaxPayload) return ErrPayloadTooLarge;
    // Sent through the transaction's own connection, so the server delivers it only if that
    // transaction commits.
    if (tx) return tx->Exec("SELECT pg_notify(?, ?)", {channel, payload});
    Error err;
    // err is filled by the lambda on the blocking pool before it is returned here.
    fiber::RunBlocking([&] { err = publishNow(std::string(channel), std::string(payload)); });
    return err;
  }

  void Listen(std::string channel, Handler handler) override {
    std::lock_guard<std::mutex> l(mu_);
    // A channel may have several handlers; dispatch calls them in the order added. A channel first
    // added after Start gets no LISTEN until the next reconnect.
    handlers_[std::move(channel)].push_back(std::move(handler));
  }
  void OnResync(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    resync_.push_back(std::move(fn));
  }

  Error Start() override {
    // A second Start while the thread runs is a no-op success.
    if (thread_.joinable()) return Error();
    // Connecting before creating the eventfd or thread means a failed first connection leaves
    // nothing to clean up.
    auto c = connect();
    if (!c.ok()) return Errorf("listening for notifications: %w", c.error());
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Error::New("listening for notifications: eventfd failed");
    stop_ = false;
    // The thread takes ownership of the first connection; no resync runs for it, only for later
    // reconnects.
    thread_ = std::thread([this, conn = std::move(*c)]() mutable { run(std::move(conn)); });
    return Error();
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    // stop_ is set before the eventfd write, so a thread woken by that write already sees it.
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    // The descriptor is closed only after join, once nothing can poll it.
    close(wake_);
    wake_ = -1;
  }

  bool Shared() const override { return true; }

 private:
  Error publishNow(const std::string& channel, const std::string& payload) {
    std::lock_guard<std::mutex> l(pubMu_);
    // Once more on a new connection when the kept one turns out to have been closed meanwhile.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!pub_ || pub_->broken()) {
        pub_.reset();
        auto c = detail::PgSession::Open(url_, "ormund-notify");
        if (!c.ok()) return c.error();
        pub_ = std::move(*c);
      }
      auto r = pub_->Query("SELECT pg_notify($1, $2)", {channel, payload});
      if (r.ok()) return Error();
      // Only a lost connection earns the second attempt. For example, if the server restarted,
      // attempt 0 fails with ErrConnectionLost and attempt 1 reopens pub_ and sends again.
      if (!Is(r.error(), ErrConnectionLost) || attempt == 1) return r.error();
    }
    return Error();
  }

  // A listening connection: LISTEN on every channel known now.
  Result<std::unique_ptr<detail::PgSession>> connect() {
    auto c = detail::PgSession::Open(url_, "ormund-listen");
    if (!c.ok()) return c.error();
    std::vector<std::string> channels;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The names are copied under the lock and the LISTEN round trips run without it.
      for (const auto& [name, _] : handlers_) channels.push_back(name);
    }
    for (const auto& ch : channels) {
      // Channel names are identifiers: quoted, never bound (LISTEN takes no parameters).
      auto r = (*c)->Query("LISTEN " + QuoteIdent(ch));
      if (!r.ok()) return r.error();
    }
    return c;
  }

  void dispatch(const std::string& channel, std::string_view payload) {
    std::vector<Handler> hs;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = handlers_.find(channel);
      if (it == handlers_.end()) return;
      // Copied so that Listen on another thread cannot change the vector while handlers run.
      hs = it->second;
    }
    for (const auto& h : hs) h(payload);
  }

  void resync() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> l(mu_);
      fns = resync_;
    }
    for (const auto& f : fns) f();
  }

  // Waits up to d for the stop signal; true when stopping.
  bool pause(std::chrono::milliseconds d) {
    // Returns on timeout or when Stop makes the eventfd readable; the counter is never read, so it
    // stays readable once signalled.
    pollfd p{wake_, POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(d.count()));
    return stop_;
  }

  void run(std::unique_ptr<detail::PgSession> conn) {
    while (!stop_) {
      if (!conn) {
        auto c = connect();
        if (!c.ok()) {
          // Retries once per kReconnectPause until a connection succeeds or Stop is called.
          if (pause(kReconnectPause)) return;
          continue;
        }
        conn = std::move(*c);
        resync();
      }
      PGconn* pg = conn->raw();
      pollfd fds[2] = {{PQsocket(pg), POLLIN, 0}, {wake_, POLLIN, 0}};
      // libpq gives -1 when the connection has no open socket; dropping it leads to a reconnect.
      if (fds[0].fd < 0) {
        conn.reset();
        continue;
      }
      // The one-second timeout bounds each wait even if no event arrives.
      int n = poll(fds, 2, 1000);
      if (stop_) return;
      // A failed poll, such as one interrupted by a signal, is simply retried.
      if (n < 0) continue;
      if (fds[0].revents == 0) continue;
      if (PQconsumeInput(pg) == 0 || PQstatus(pg) != CONNECTION_OK) {
        conn.reset();  // dropped: connect again, and the receivers resync
        continue;
      }
      // Drains every queued notification; each is copied and freed before its handlers run, and a
      // null extra becomes an empty payload.
      while (PGnotify* note = PQnotifies(pg)) {
        std::string channel = note->relname;
        std::string payload = note->extra ? note->extra : "";
        PQfreemem(note);
        dispatch(channel, payload);
      }
    }
  }

  const std::string url_;
  std::mutex mu_;
  std::map<std::string, std::vector<Handler>> handlers_;  // guarded by mu_
  std::vector<std::function<void()>> resync_;             // guarded by mu_
  std::mutex pubMu_;
  std::unique_ptr<detail::PgSession> pub_;  // guarded by pubMu_
  std::thread thread_;
  // Written by Stop on the caller's thread and read by the listener thread.
  std::atomic<bool> stop_{false};
  int wake_ = -1;
};

}  // namespace

std::unique_ptr<Notifier> NewNotifier(Database& db) {
  if (db.engine() == Engine::Postgres) return std::make_unique<PgNotifier>(db);
  return std::make_unique<LocalNotifier>();
}

}  // namespace ormund::db

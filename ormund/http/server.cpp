#include "ormund/http/server.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "ormund/fiber/fiber.h"
#include "ormund/http/errors.h"
#include "ormund/http/path.h"
#include "ormund/http/status.h"
#include "ormund/http/detail/tls_context.h"

namespace ormund::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Concrete executor types (no polymorphic executor copies on every operation).
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;
using TLSStream = beast::ssl_stream<Stream>;

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT" of now, recomputed once a second per thread.
const std::string& dateHeader() {
  thread_local std::string cached;
  thread_local time_t cachedAt = 0;
  time_t now = std::time(nullptr);
  if (now != cachedAt) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// Whether text has a byte below 14 (CR is 13), eight bytes at a time: subtracting 14 from every
// byte of a word sets the high bit of a byte that was below it and had it clear.
bool hasByteUpToCR(const char* text, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, text + i, 8);
    if ((w - kOnes * 14) & ~w & kHigh) return true;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) < 14) return true;
  }
  return false;
}

// Appends "name: value\r\n", with CR, LF and NUL in the name or value (which would split the
// header) replaced by spaces. One copy of each part, and a quick scan before the exact one.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  const size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
  char* text = out.data() + at;
  const size_t n = name.size() + value.size() + 2;
  if (!hasByteUpToCR(text, n)) return;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') text[i] = ' ';
  }
}

void appendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// The request parser, with two changes: a header line too long for the parsed message to hold
// (a name or value of 64 KiB or more) ends the header with header_limit (431) where the stock
// parser throws out of the read; so do more header lines than maxFields (each costs a node of the
// parsed message, far more than its bytes).
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
 public:
  explicit RequestParser(size_t maxFields) : maxFields_(maxFields) {}

 private:
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    constexpr size_t kMaxPart = 0xffff - 2;  // what a field of the message can hold
    if (nameString.size() > kMaxPart || value.size() > kMaxPart || ++fields_ > maxFields_) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
  size_t maxFields_;
  size_t fields_ = 0;
};

bool statusAllowsBody(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// The cores this process may run on (its affinity mask, which taskset and containers narrow).
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

class ConnectionBase;

namespace {

// One I/O thread's event loop, as the fibers of its requests see it.
class IoLoop : public fiber::Loop {
 public:
  IoLoop() : io_(1) {}
  ~IoLoop() override { Close(); }
  asio::io_context& io() { return io_; }
  void Post(std::function<void()> task) override { asio::post(io_, std::move(task)); }
  void PostAfter(std::chrono::steady_clock::duration d, std::function<void()> task) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, d);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { task(); });
  }
  // Runs c's ContinueAfterWrite() after the handlers already due. The connections deferred
  // meanwhile share one queued handler, where a post each would cost a queue operation and an
  // allocation apiece.
  void DeferContinue(std::shared_ptr<ConnectionBase> c);

 private:
  void runDeferred();

  asio::io_context io_;
  std::vector<std::shared_ptr<ConnectionBase>> deferred_, running_;  // on the loop's thread only
};

// Raises the soft limit of open descriptors to the hard one; returns the limit in force.
size_t raiseFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlim_t hard = rl.rlim_max;
    rl.rlim_cur = hard;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
}

// Descriptors kept for what is not a connection: data files, stored files, fetches, logs.
constexpr size_t kReservedDescriptors = 256;

}  // namespace

// What the server needs of a connection of either kind (plain or TLS): closing at shutdown, and
// going on after a reply written at once (IoLoop::DeferContinue).
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void PostCloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual void ContinueAfterWrite() = 0;
};

namespace {

void IoLoop::DeferContinue(std::shared_ptr<ConnectionBase> c) {
  deferred_.push_back(std::move(c));
  if (deferred_.size() == 1) asio::post(io_, [this] { runDeferred(); });
}

void IoLoop::runDeferred() {
  running_.swap(deferred_);  // what these start may defer again, for a later turn
  for (auto& c : running_) c->ContinueAfterWrite();
  running_.clear();
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // Declared first so that they outlive the io_contexts, whose pending handlers may still hold
  // connections that unregister themselves when destroyed.
  std::mutex mu;
  std::condition_variable cv;       // started / finished changed
  std::condition_variable drained;  // inFlight reached 0 (kept apart: Wait() sleeps on cv)
  size_t inFlight = 0;                                               // guarded by mu
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> conns;  // guarded by mu
  bool started = false, finished = false;                            // guarded by mu

  Dispatch dispatch;
  ServerOptions opts;
  std::atomic<bool> cancelled{false};  // seen by handlers through RequestEvent::Cancelled
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> ioStopped{false};  // the I/O threads have ended

  std::vector<std::unique_ptr<IoLoop>> loops;  // one per I/O thread
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  size_t nextIo = 0;

  ~Impl() {
    // Pending handlers go before the acceptor and timers they may refer to.
    acceptRetry.reset();
    acceptor.reset();
    loops.clear();
  }

  void logError(std::string_view s) {
    if (opts.errorLog) opts.errorLog(s);
  }
  void accept();
  void requestDone() {
    std::lock_guard<std::mutex> l(mu);
    if (inFlight > 0) --inFlight;
    if (inFlight == 0) drained.notify_all();
  }
};

// One client connection; lives on one io_context, so its members need no lock. Workers reach it
// only through posts to its executor.
// It is also the stream of its requests' streamed replies (no object of its own per request).
// S is the byte stream: Stream (plain TCP) or TLSStream, chosen once when the connection is
// accepted, so a plain connection pays nothing for TLS.
template <class S>
class Connection : public std::enable_shared_from_this<Connection<S>>, public ConnectionBase, public ReplyStream {
  static constexpr bool kTLS = std::is_same_v<S, TLSStream>;
  using std::enable_shared_from_this<Connection<S>>::shared_from_this;
  using std::enable_shared_from_this<Connection<S>>::weak_from_this;

 public:
  // srv outlives the connection: the connection lives in srv's event loops and in the fibers
  // of its requests, which run on them.
  template <class... Extra>
  Connection(Socket socket, Server::Impl* srv, IoLoop* loop, Extra&... extra)
      : stream_(std::move(socket), extra...), idleTimer_(stream_.get_executor()), srv_(srv), loop_(loop) {
    boost::system::error_code ec;
    auto ep = tcpSocket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remoteIP_ = addr.to_string();
      remotePort_ = ep.port();
    }
    tcpSocket().set_option(tcp::no_delay(true), ec);
    tcpSocket().non_blocking(true, ec);  // a direct write must never wait (see startWrite)
  }

  ~Connection() {
    std::lock_guard<std::mutex> l(srv_->mu);
    srv_->conns.erase(this);
  }

  void Start() {
    {
      std::lock_guard<std::mutex> l(srv_->mu);
      srv_->conns[this] = weak_from_this();
    }
    if constexpr (kTLS) {
      handshake();
    } else {
      readHeader();
    }
  }

  // Answers with status (and nothing read) and closes: for a connection over the cap.
  void Refuse(int status) { fail(status); }

  // On the connection's thread: closes the connection if no request is being handled.
  void CloseIfIdle() {
    if (state_ == State::kIdle || state_ == State::kReadingHeader) close();
  }
  void PostCloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseIfIdle(); });
  }
  void ForceClose() override { close(); }
  void ContinueAfterWrite() override { finishRequest(true); }

  // ---- called from the request's fiber (on this connection's thread): reads the body, the
  // fiber suspended meanwhile.
  Error ReadBody(std::string& out, uint64_t limit) {
    Error result;
    std::string body;
    fiber::Suspend([&](fiber::Resume resume) {
      readBody(limit, [&, resume = std::move(resume)](Error err, std::string b) {
        result = std::move(err);
        body = std::move(b);
        resume();
      });
    });
    if (!result) out = std::move(body);
    return result;
  }

 private:
  enum class State { kIdle, kReadingHeader, kHandling, kWriting, kClosed };

  // A small body that came in with the header is already read (ready); any other is read when
  // the handler asks for it.
  class Body : public BodySource {
   public:
    Body(std::shared_ptr<Connection> c, std::optional<std::string> ready)
        : conn_(std::move(c)), ready_(std::move(ready)) {}
    Error Read(std::string& out, uint64_t limit) override {
      if (!ready_) return conn_->ReadBody(out, limit);
      if (ready_->size() > limit) return ErrBodyTooLarge;
      out = std::move(*ready_);
      ready_.emplace();  // a second read finds nothing left
      return Error();
    }

   private:
    std::shared_ptr<Connection> conn_;
    std::optional<std::string> ready_;
  };

  // ---- the streamed reply, from the request's fiber: the head at once, then each piece as it
  // comes, the fiber suspended until it is written.
  Error Open(const Reply&) override {
    if (!ev_) return Error::New("http: no request to stream the reply of");
    writeHead(*ev_, false, true);
    return writeNow(out_);
  }
  Error Write(std::string_view bytes) override { return writeNow(bytes); }

  // Writes bytes from the request's fiber, suspending it until they are written.
  Error writeNow(std::string_view bytes) {
    if (state_ == State::kClosed) return Error::New("http: connection closed");
    Error result;
    fiber::Suspend([&](fiber::Resume resume) {
      tcpStream().expires_after(srv_->opts.writeTimeout);
      asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                        [&, resume = std::move(resume)](beast::error_code ec, size_t) {
                          tcpStream().expires_never();
                          if (ec) {
                            result = Error::New("http: writing the reply: " + ec.message());
                            close();
                          }
                          resume();
                        });
    });
    return result;
  }

  // Bodies up to this size that are already in the read buffer with their header are parsed
  // before the handler runs, so that it need not suspend for them.
  static constexpr uint64_t kEagerBody = 64 * 1024;

  // The body of the current request when it is small and already buffered, else nothing. Parses
  // from memory only; never waits on the socket.
  std::optional<std::string> takeBufferedBody(const Request& req) {
    if (req.chunked || !req.contentLength || *req.contentLength == 0 || *req.contentLength > kEagerBody ||
        expectContinue_ || buffer_.size() < *req.contentLength) {
      return std::nullopt;
    }
    parser_->body_limit(*req.contentLength);
    beast::error_code ec;
    while (!parser_->is_done()) {
      size_t n = parser_->put(buffer_.data(), ec);
      if (ec || n == 0) break;
      buffer_.consume(n);
    }
    if (ec || !parser_->is_done()) return std::nullopt;  // left to the normal read
    return std::move(parser_->get().body());
  }

  Stream& tcpStream() { return beast::get_lowest_layer(stream_); }
  Socket& tcpSocket() { return tcpStream().socket(); }

  // The TLS handshake, under the header time-out. A handshake that negotiated "acme-tls/1" has
  // done all a challenge connection is for: it is closed.
  void handshake() {
    state_ = State::kReadingHeader;
    tcpStream().expires_after(srv_->opts.readHeaderTimeout);
    stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (self->state_ == State::kClosed) return;
      if (ec) {
        if (ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::connection_reset) {
          self->srv_->logError("http: TLS handshake error from " + self->remoteIP_ + ": " + ec.message());
        }
        return self->close();
      }
      self->tcpStream().expires_never();
      if (NegotiatedACME(self->stream_.native_handle())) return self->close();
      self->readHeader();
    });
  }

  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    idleTimer_.cancel();
    boost::system::error_code ec;
    tcpSocket().shutdown(tcp::socket::shutdown_both, ec);
    tcpSocket().close(ec);
  }

  // Waits for the next request of a keep-alive connection (idle time-out), then reads its header.
  void waitForRequest() {
    if (srv_->shuttingDown.load()) return close();
    if (buffer_.size() > 0) return readHeader();
    state_ = State::kIdle;
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();  // after a large pipelined burst
    tcpStream().expires_never();  // the idle timer keeps this wait's time-out
    watchIdle();
    auto then = [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->idleDeadline_ = {};
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHeader();
    };
    // With no time-out of the stream's own to keep, a plain connection reads from its socket.
    if constexpr (kTLS) stream_.async_read_some(buffer_.prepare(2048), std::move(then));
    else tcpSocket().async_read_some(buffer_.prepare(2048), std::move(then));
  }

  // The idle time-out. A timer started and cancelled around every wait for a request would cost
  // each request a timer operation and the completion of the cancelled one; instead waiting only
  // notes the deadline, and one timer per connection, armed when none is, closes the connection
  // when it fires idle past its deadline, or waits again for a deadline that has moved on.
  void watchIdle() {
    idleDeadline_ = std::chrono::steady_clock::now() + srv_->opts.idleTimeout;
    if (!idleTimerArmed_) armIdleTimer();
  }

  void armIdleTimer() {
    idleTimerArmed_ = true;
    idleTimer_.expires_at(idleDeadline_);
    idleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->idleTimerArmed_ = false;
      if (ec || self->state_ != State::kIdle || self->idleDeadline_ == std::chrono::steady_clock::time_point{}) {
        return;  // a later wait arms it again
      }
      if (std::chrono::steady_clock::now() >= self->idleDeadline_) return self->close();
      self->armIdleTimer();
    });
  }

  void readHeader() {
    if (state_ == State::kClosed) return;
    state_ = State::kReadingHeader;
    parser_.emplace(srv_->opts.maxHeaderFields);
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.maxHeaderBytes));
    parser_->body_limit(boost::none);
    expectContinue_ = false;
    sentContinue_ = false;
    closeAfter_ = false;
    if (buffer_.size() > 0) {
      // The whole header has nearly always come in one piece already: parsed here, it needs no
      // asynchronous read (which would parse the same bytes, then complete through the queue).
      beast::error_code ec;
      while (!parser_->is_header_done()) {
        const size_t n = parser_->put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec || n == 0) break;
      }
      if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) return onHeader(ec);
    }
    tcpStream().expires_after(srv_->opts.readHeaderTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        return close();
      }
      if (ec == bhttp::error::header_limit) return fail(431);
      return fail(400);
    }
    tcpStream().expires_never();
    auto& msg = parser_->get();
    if (int status = framingError(msg)) return fail(status);
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? 10 : 11;
    req.headers.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
    req.remoteIP = remoteIP_;
    req.remotePort = remotePort_;
    if (auto cl = parser_->content_length()) req.contentLength = *cl;
    req.chunked = parser_->chunked();
    if (!splitTarget(req)) return fail(400);
    keepAlive_ = parser_->keep_alive();
    expectContinue_ = req.version == 11 && EqualFold(req.headers.Get("Expect"), "100-continue");

    state_ = State::kHandling;
    {
      std::lock_guard<std::mutex> l(srv_->mu);
      ++srv_->inFlight;
    }
    // The handler runs right here, in a fiber of this thread: whatever it waits for suspends it.
    std::optional<std::string> body = takeBufferedBody(req);
    auto self = shared_from_this();
    auto ev = std::make_shared<RequestEvent>(std::move(req), std::make_shared<Body>(self, std::move(body)),
                                             &srv_->cancelled, std::shared_ptr<ReplyStream>(self));
    fiber::Spawn(*loop_, [self = std::move(self), ev = std::move(ev)] {
      self->ev_ = ev;  // the streamed reply's head is written from it
      try {
        self->srv_->dispatch(*ev);
      } catch (...) {
        // The chain's recovery step normally catches; this is the last line of defence.
        if (!ev->Started()) WriteErrorReply(*ev, NewInternalServerError());
      }
      self->writeReply(ev);
    });
  }

  // How the body of a request is delimited must be beyond doubt, or a body could be read as a
  // further request: a final "chunked" coding or a Content-Length, never both. 400 when chunked
  // is present but not last or comes with a Content-Length; 501 for any other coding (none is
  // implemented); 0 when the framing is sound.
  static int framingError(const bhttp::request<bhttp::string_body>& msg) {
    std::vector<std::string_view> codings;
    bool present = false;
    for (const auto& f : msg) {
      if (f.name() != bhttp::field::transfer_encoding) continue;
      present = true;
      std::string_view v = f.value();
      while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view token = v.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (!token.empty()) codings.push_back(token);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (!present) return 0;
    if (codings.empty() || msg.find(bhttp::field::content_length) != msg.end()) return 400;
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (EqualFold(codings[i], "chunked")) return 400;  // chunked, and then something else
    }
    for (std::string_view c : codings) {
      if (!EqualFold(c, "chunked")) return 501;
    }
    return codings.size() == 1 ? 0 : 400;  // "chunked" given twice
  }

  // Splits the request target into path and query; false for a target that is not a path.
  static bool splitTarget(Request& req) {
    std::string_view t = req.target;
    if (t == "*") {
      req.rawPath = "*";
      req.path = "*";
      return true;
    }
    if (!t.empty() && t[0] != '/') {
      // Absolute form: scheme://authority/path?query.
      size_t scheme = t.find("://");
      if (scheme == std::string_view::npos) return false;
      size_t slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    if (t.empty()) return false;
    size_t hash = t.find('#');
    if (hash != std::string_view::npos) t = t.substr(0, hash);
    size_t q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
    auto decoded = PathUnescape(req.rawPath);
    if (!decoded.ok()) return false;
    req.path = std::move(*decoded);
    return true;
  }

  // A malformed request: a short plain-text reply, then the connection closes.
  void fail(int status) {
    state_ = State::kWriting;
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    out_ = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
    tcpStream().expires_after(srv_->opts.writeTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
  }

  void readBody(uint64_t limit, std::function<void(Error, std::string)> done) {
    if (state_ == State::kClosed) return done(Error::New("http: connection closed"), {});
    if (parser_->is_done()) return done(Error(), std::move(parser_->get().body()));
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      tcpStream().expires_after(srv_->opts.writeTimeout);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this(), limit, done = std::move(done)](beast::error_code ec, size_t) mutable {
                          if (ec) {
                            self->closeAfter_ = true;
                            return done(Error::New("http: " + ec.message()), {});
                          }
                          self->readBody(limit, std::move(done));
                        });
      return;
    }
    parser_->body_limit(limit);
    tcpStream().expires_after(srv_->opts.readTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this(), done = std::move(done)](beast::error_code ec, size_t) {
                        self->tcpStream().expires_never();
                        if (ec == bhttp::error::body_limit) {
                          self->closeAfter_ = true;
                          return done(ErrBodyTooLarge, {});
                        }
                        if (ec) {
                          self->closeAfter_ = true;
                          return done(Error::New("http: reading body: " + ec.message()), {});
                        }
                        done(Error(), std::move(self->parser_->get().body()));
                      });
  }

  void writeReply(const std::shared_ptr<RequestEvent>& ev) {
    if (state_ == State::kClosed) {
      ev_.reset();  // it holds this connection through its body and stream
      srv_->requestDone();
      return;
    }
    ev_ = ev;
    state_ = State::kWriting;
    // An unread body: read and drop a small one so the connection can be reused; otherwise close.
    if (!closeAfter_ && !parser_->is_done()) {
      const auto cl = parser_->content_length_remaining();
      if (expectContinue_ && !sentContinue_) {
        closeAfter_ = true;
      } else if (cl && *cl <= 256 * 1024) {
        parser_->body_limit(256 * 1024 + 1);
        tcpStream().expires_after(srv_->opts.readTimeout);
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) self->closeAfter_ = true;
          self->startWrite();
        });
        return;
      } else {
        closeAfter_ = true;
      }
    }
    startWrite();
  }

  void startWrite() {
    if (state_ == State::kClosed) {
      finishRequest(false);
      return;
    }
    RequestEvent& ev = *ev_;
    Reply& r = ev.reply();
    if (ev.Streaming()) return finishRequest(false);  // its body ends with the connection
    const int status = r.status == 0 ? 200 : r.status;
    const bool keep = keepAlive_ && !closeAfter_ && !srv_->shuttingDown.load();
    sendBody_ = !ev.IsHead() && statusAllowsBody(status);
    writeHead(ev, keep, false);
    keepAfter_ = keep;

    segIndex_ = 0;
    segDone_ = 0;
    segPrefixSent_ = false;
    std::array<asio::const_buffer, 3> bufs{};  // unused slots stay empty
    size_t nbufs = 0;
    bufs[nbufs++] = asio::buffer(out_);
    const bool streaming = sendBody_ && r.file && !r.segments.empty();
    if (sendBody_ && !r.body.empty()) bufs[nbufs++] = asio::buffer(r.body);
    if (sendBody_ && !streaming && !r.trailer.empty()) bufs[nbufs++] = asio::buffer(r.trailer);
    if constexpr (!kTLS) {
      // A reply that fits the socket's send buffer, as most do, is written at once: it needs
      // neither an asynchronous write nor a time-out. What does not fit goes on below.
      if (!streaming) {
        boost::system::error_code ec;
        size_t n = tcpSocket().write_some(std::span<const asio::const_buffer>(bufs.data(), nbufs), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return finishRequest(false);
        if (ec) n = 0;
        size_t kept = 0;
        for (size_t i = 0; i < nbufs; ++i) {
          const size_t size = bufs[i].size();
          if (n >= size) {
            n -= size;
            continue;
          }
          bufs[kept++] = bufs[i] + n;
          n = 0;
        }
        if (kept == 0) {
          // Written. The next read is started from the queue, after the handlers already due:
          // started now, it would nearly always find nothing yet and cost a read in vain.
          loop_->DeferContinue(shared_from_this());
          return;
        }
        for (size_t i = kept; i < bufs.size(); ++i) bufs[i] = asio::const_buffer();
      }
    }
    tcpStream().expires_after(srv_->opts.writeTimeout);
    asio::async_write(stream_, bufs, [self = shared_from_this(), streaming](beast::error_code ec, size_t) {
      if (ec) return self->finishRequest(false);
      if (streaming) return self->writeNextChunk();
      self->finishRequest(true);
    });
  }

  // The status line and headers of ev's reply into out_. A streamed reply ends with the
  // connection; it has no length unless its handler set a Content-Length (a file read piece by
  // piece).
  void writeHead(RequestEvent& ev, bool keep, bool streamed) {
    Reply& r = ev.reply();
    const int status = r.status == 0 ? 200 : r.status;
    const bool head = ev.IsHead();
    using namespace std::string_view_literals;
    out_.clear();
    out_.append("HTTP/1.1 "sv);
    appendNumber(out_, static_cast<uint64_t>(status));
    out_ += ' ';
    std::string_view reason = StatusText(status);
    if (reason.empty()) {
      out_.append("status code "sv);
      appendNumber(out_, static_cast<uint64_t>(status));
    } else {
      out_.append(reason);
    }
    out_.append("\r\n"sv);
    bool haveDate = false;
    for (const auto& [name, value] : r.headers.All()) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
          EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      if (EqualFold(name, "Date")) haveDate = true;
      appendHeaderLine(out_, name, value);
    }
    if (!haveDate) appendHeaderLine(out_, "Date"sv, dateHeader());
    if (streamed && statusAllowsBody(status)) {
      if (std::string_view set = r.headers.Get("Content-Length"); !set.empty()) {
        appendHeaderLine(out_, "Content-Length"sv, set);
      }
    } else if (statusAllowsBody(status)) {
      // A HEAD reply keeps the length its handler set, if any.
      std::string_view set = head ? r.headers.Get("Content-Length") : std::string_view();
      if (!set.empty()) {
        appendHeaderLine(out_, "Content-Length"sv, set);
      } else if (!head || r.BodySize() > 0) {
        out_.append("Content-Length: "sv);
        appendNumber(out_, static_cast<uint64_t>(r.BodySize()));
        out_.append("\r\n"sv);
      }
    }
    if (!keep) out_.append("Connection: close\r\n"sv);
    else if (ev.request().version == 10) out_.append("Connection: keep-alive\r\n"sv);
    out_.append("\r\n"sv);
  }

  // Streams the file segments: each segment's prefix, then its bytes in chunks, then the trailer.
  void writeNextChunk() {
    Reply& r = ev_->reply();
    while (segIndex_ < r.segments.size()) {
      const auto& seg = r.segments[segIndex_];
      if (!segPrefixSent_ && !seg.prefix.empty()) {
        segPrefixSent_ = true;
        return writeBuffer(asio::buffer(seg.prefix));
      }
      segPrefixSent_ = true;
      if (segDone_ < seg.length) {
        const int64_t want = std::min<int64_t>(seg.length - segDone_, 256 * 1024);
        chunk_.resize(static_cast<size_t>(want));
        ssize_t n;
        do {
          n = ::pread(r.file->fd(), chunk_.data(), static_cast<size_t>(want), seg.offset + segDone_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          // The file shrank or failed: the promised length can no longer be kept.
          srv_->logError("http: reading a streamed file failed");
          return finishRequest(false);
        }
        segDone_ += n;
        return writeBuffer(asio::buffer(chunk_.data(), static_cast<size_t>(n)));
      }
      ++segIndex_;
      segDone_ = 0;
      segPrefixSent_ = false;
    }
    if (!r.trailer.empty() && !trailerSent_) {
      trailerSent_ = true;
      return writeBuffer(asio::buffer(r.trailer));
    }
    std::string().swap(chunk_);  // an idle keep-alive connection holds no file buffer
    finishRequest(true);
  }

  void writeBuffer(asio::const_buffer b) {
    asio::async_write(stream_, b, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finishRequest(false);
      self->writeNextChunk();
    });
  }

  void finishRequest(bool ok) {
    ev_.reset();
    trailerSent_ = false;
    srv_->requestDone();
    if (!ok || !keepAfter_ || state_ == State::kClosed) {
      if (ok) {
        // Let the client read the reply before the socket goes away.
        boost::system::error_code ec;
        tcpSocket().shutdown(tcp::socket::shutdown_send, ec);
      }
      return close();
    }
    parser_.reset();
    waitForRequest();
  }

  S stream_;
  asio::steady_timer idleTimer_;
  std::chrono::steady_clock::time_point idleDeadline_{};  // while waiting for a request; else zero
  bool idleTimerArmed_ = false;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Server::Impl* srv_;
  IoLoop* loop_;
  std::string remoteIP_;
  int remotePort_ = 0;
  State state_ = State::kIdle;
  bool keepAlive_ = false;
  bool keepAfter_ = false;
  bool closeAfter_ = false;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool sendBody_ = false;
  std::shared_ptr<RequestEvent> ev_;
  std::string out_;
  std::string chunk_;
  size_t segIndex_ = 0;
  int64_t segDone_ = 0;
  bool segPrefixSent_ = false;
  bool trailerSent_ = false;
};

void Server::Impl::accept() {
  IoLoop* loop = loops[nextIo].get();
  nextIo = (nextIo + 1) % loops.size();
  acceptor->async_accept(loop->io().get_executor(), [self = this, loop](beast::error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || self->shuttingDown.load()) return;
    if (ec) {
      self->logError("http: accept error: " + ec.message());
      // Out of descriptors and the like: try again shortly instead of spinning.
      self->acceptRetry->expires_after(std::chrono::milliseconds(50));
      self->acceptRetry->async_wait([self](beast::error_code e) {
        if (!e && !self->shuttingDown.load()) self->accept();
      });
      return;
    }
    bool full;
    {
      std::lock_guard<std::mutex> l(self->mu);
      full = self->conns.size() >= self->opts.maxConnections;
    }
    // Past the cap a connection is answered at once and not counted; over TLS it is closed
    // before any handshake is paid for it.
    if (self->opts.tls) {
      if (full) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection<TLSStream>>(std::move(socket), self, loop, self->opts.tls->impl().ctx)->Start();
      }
    } else {
      auto conn = std::make_shared<Connection<Stream>>(std::move(socket), self, loop);
      if (full) conn->Refuse(503);
      else conn->Start();
    }
    self->accept();
  });
}

Server::Server(Dispatch dispatch, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->opts = std::move(opts);
  size_t n = impl_->opts.ioThreads;
  if (n == 0) n = usableCores();
  for (size_t i = 0; i < n; ++i) {
    impl_->loops.push_back(std::make_unique<IoLoop>());
    impl_->guards.push_back(asio::make_work_guard(impl_->loops.back()->io()));
  }
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Error Server::Listen() {
  const size_t files = raiseFileLimit();
  if (impl_->opts.maxConnections == 0) {
    impl_->opts.maxConnections = files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2;
  }
  std::string addr = impl_->opts.address;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port == "http") port = "80";
  if (port == "https") port = "443";
  try {
    tcp::endpoint ep;
    if (host.empty()) {
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(std::stoi(port)));
    } else {
      tcp::resolver resolver(impl_->loops[0]->io());
      auto results = resolver.resolve(host, port, tcp::resolver::numeric_service);
      if (results.empty()) return Errorf("listen tcp %s: no such host", addr);
      ep = results.begin()->endpoint();
    }
    auto acc = std::make_unique<tcp::acceptor>(impl_->loops[0]->io());
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    acc->bind(ep, ec);
    if (ec) return Errorf("listen tcp %s: bind: %s", addr, lowerFirst(ec.message()));
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen tcp %s: listen: %s", addr, lowerFirst(ec.message()));
    impl_->acceptor = std::move(acc);
    impl_->acceptRetry = std::make_unique<asio::steady_timer>(impl_->loops[0]->io());
  } catch (const std::exception& e) {
    return Errorf("listen tcp %s: %s", addr, lowerFirst(e.what()));
  }
  return {};
}

std::string Server::Address() const {
  if (!impl_->acceptor) return {};
  boost::system::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  if (ec) return {};
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

int Server::Port() const {
  if (!impl_->acceptor) return 0;
  boost::system::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->started || !impl_->acceptor) return;
    impl_->started = true;
  }
  asio::post(impl_->loops[0]->io(), [impl = impl_.get()] { impl->accept(); });
  for (auto& loop : impl_->loops) {
    impl_->threads.emplace_back([io = &loop->io()] {
      for (;;) {
        try {
          io->run();
          break;
        } catch (const std::exception&) {
          // A handler threw; keep the loop alive.
        }
      }
    });
  }
}

void Server::Wait() {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->finished || !impl_->started; });
}

void Server::Shutdown(std::chrono::milliseconds wait) {
  auto& s = *impl_;
  if (s.shuttingDown.exchange(true)) {
    Wait();
    return;
  }
  s.cancelled = true;
  bool started;
  {
    std::lock_guard<std::mutex> l(s.mu);
    started = s.started;
  }
  auto liveConnections = [&s] {
    std::vector<std::shared_ptr<ConnectionBase>> out;
    std::lock_guard<std::mutex> l(s.mu);
    for (auto& [p, w] : s.conns) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  };
  if (started) {
    // Stop accepting and close the idle connections; requests in flight may finish.
    asio::post(s.loops[0]->io(), [impl = impl_.get()] {
      boost::system::error_code ec;
      if (impl->acceptor) impl->acceptor->close(ec);
      if (impl->acceptRetry) impl->acceptRetry->cancel();
    });
    for (auto& c : liveConnections()) c->PostCloseIfIdle();
    {
      std::unique_lock<std::mutex> l(s.mu);
      s.drained.wait_for(l, wait, [&] { return s.inFlight == 0; });
    }
    for (auto& loop : s.loops) loop->io().stop();
    for (auto& t : s.threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }
  s.ioStopped = true;
  // No I/O thread runs now: close everything here, then run the aborted handlers so that they
  // release their connections.
  {
    boost::system::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
    if (s.acceptRetry) s.acceptRetry->cancel();
  }
  for (auto& c : liveConnections()) c->ForceClose();
  s.guards.clear();
  for (auto& loop : s.loops) {
    loop->io().restart();
    while (loop->io().poll() > 0) {
    }
  }
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.finished = true;
  }
  s.cv.notify_all();
}

}  // namespace ormund::http

#include "internal/fetcher/direct_access/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "ormund/fiber/sync.h"
#include "ormund/util/quote.h"

namespace fetcher::direct_access {

using ormund::Error;
using ormund::Result;
using ormund::url::URL;
using Clock = std::chrono::steady_clock;

namespace {

// How much of a redirect reply's body is read (and dropped) before the connection is given up.
constexpr size_t kMaxRedirectBody = 64 * 1024;

// Whether a header line starts with "Location:", in any case.
bool isLocationHeader(std::string_view line) {
  constexpr std::string_view kName = "location:";
  if (line.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kName[i]) return false;
  }
  return true;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- request URLs ------------------------------------------------------------------------------

// The URL as libcurl is to request it: no fragment, the path escaped, spaces in the query escaped,
// the zone of an IPv6 literal written with "%25".
std::string curlURL(const URL& u) {
  std::string s = u.Scheme + "://";
  if (u.User) s += u.User->String() + "@";
  if (!u.Host.empty() && u.Host[0] == '[') {
    size_t close = u.Host.rfind(']');
    for (size_t i = 0; i < u.Host.size(); ++i) {
      if (u.Host[i] == '%' && i < close) {
        s += "%25";
      } else {
        s += u.Host[i];
      }
    }
  } else {
    s += u.Host;
  }
  std::string path = u.EscapedPath();
  if (path.empty()) path = "/";
  s += path;
  if (u.ForceQuery || !u.RawQuery.empty()) {
    s += '?';
    for (char c : u.RawQuery) {
      if (c == ' ') {
        s += "%20";
      } else {
        s += c;
      }
    }
  }
  return s;
}

// The URL for messages: the password, if any, replaced.
std::string displayURL(URL u) {
  if (u.User && u.User->PasswordSet) u.User->Password = "xxxxx";
  return u.String();
}

// The Referer of a redirected request: the previous URL without user part and fragment; none
// when going from https to http.
std::string refererFor(const URL& previous, const URL& next) {
  if (previous.Scheme == "https" && next.Scheme == "http") return "";
  URL r = previous;
  r.User.reset();
  r.Fragment.clear();
  r.RawFragment.clear();
  return r.String();
}

Error clientError(const URL& u, const std::string& reason) {
  return Error::New("GET " + ormund::Quote(displayURL(u), ormund::QuoteStyle::kUnicode) + ": " + reason);
}

}  // namespace

// ---- one request -------------------------------------------------------------------------------

struct HTTPClient::Hop {
  enum class Abort { None, BodyTooLarge, BodyNotRead, RedirectBodyCut, ConnectTimeout, TLSTimeout,
                     Stopped, Closing, Refused, TimedOut };

  // Set by the caller before submitting.
  std::string url;
  bool tls = false;
  size_t maxBody = 0;
  std::stop_token stop;
  const FetchPolicy* policy = nullptr;              // the guard; the caller's, outlives the hop
  std::optional<Clock::time_point> deadline;        // the fetch's overall limit
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Written on the loop thread while the transfer runs; read by the caller after done.
  long status = 0;           // of the reply whose header block is complete
  bool headersDone = false;  // a final (not 1xx) header block is complete
  bool hasLocation = false;
  std::string body;
  size_t dropped = 0;
  Abort abort = Abort::None;
  std::string refused;  // the guard's refusal: "refusing to connect to <ip>: <why>"
  CURLcode result = CURLE_OK;
  Clock::time_point start;
  bool connected = false;            // the request has been sent: no connect limits any more
  std::vector<curl_socket_t> fds;    // sockets opened for this hop while it runs
  std::optional<Clock::time_point> tcpConnectedAt;
  Loop* loop = nullptr;
  ormund::fiber::Event done;  // the caller's fiber waits on it without holding a thread

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* h = static_cast<Hop*>(p);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      h->headersDone = false;
      h->hasLocation = false;
      h->status = 0;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
      h->status = code;
      h->headersDone = code >= 200;
    } else if (line.size() > 9 && isLocationHeader(line)) {
      h->hasLocation = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* h = static_cast<Hop*>(p);
    size_t len = size * n;
    if (h->status == 200) {
      if (h->body.size() + len > h->maxBody) {
        h->abort = Abort::BodyTooLarge;
        return 0;
      }
      if (h->body.size() + len > h->body.capacity()) {
        h->body.reserve(std::min(h->maxBody, std::max(h->body.size() + len, 2 * h->body.capacity())));
      }
      h->body.append(data, len);
      return len;
    }
    if (isRedirect(h->status) && h->hasLocation) {
      h->dropped += len;
      if (h->dropped > kMaxRedirectBody) {
        h->abort = Abort::RedirectBodyCut;
        return 0;
      }
      return len;
    }
    h->abort = Abort::BodyNotRead;
    return 0;
  }
};

// ---- the event loop ----------------------------------------------------------------------------

// Runs every transfer of the client on one thread over one multi handle, whose connection cache
// is what connections are reused from. The loop waits on epoll for the sockets libcurl names and
// hands it only the ones that are ready (its socket interface), so the work per wake-up follows
// what happened, not how many transfers are waiting: with a thousand fetches waiting on slow
// origins, one reply no longer makes libcurl look at every other transfer.
class HTTPClient::Loop {
 public:
  explicit Loop(const ClientOptions& opts) : opts_(opts) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ >= 0 && wakeFd_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wakeFd_;
      epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
    }
    newMulti();
    thread_ = std::thread([this] { run(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    Wake();
    thread_.join();
    curl_multi_cleanup(multi_);
    if (wakeFd_ >= 0) close(wakeFd_);
    if (ep_ >= 0) close(ep_);
  }

  void Submit(Hop* hop) {
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = closing_;
      if (!closing) pending_.push_back(hop);
    }
    if (closing) {
      hop->abort = Hop::Abort::Closing;
      hop->done.Set();
      return;
    }
    Wake();
  }

  // Sockets are opened and closed through the loop, so that it can tell when a hop's TCP
  // connection is up (libcurl reports the connect time only once TLS is done too).
  static curl_socket_t openSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* h = static_cast<Hop*>(p);
    if (h->policy && h->policy->BlockPrivateAddresses) {
      // Refused before a packet is sent; libcurl goes on with the name's other addresses, if any.
      if (std::string refused = GuardRefusal(*h->policy, addressText(&addr->addr)); !refused.empty()) {
        h->refused = std::move(refused);
        return CURL_SOCKET_BAD;
      }
    }
    curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    h->fds.push_back(fd);
    h->loop->sockets_[fd] = h;
    return fd;
  }

  // Called once the connection a request goes out on is up, a reused one included, just before
  // the request is sent: the address actually connected to is checked here.
  static int beforeRequest(void* p, char* primaryIP, char*, int, int) {
    auto* h = static_cast<Hop*>(p);
    if (!h->policy || !h->policy->BlockPrivateAddresses) return CURL_PREREQFUNC_OK;
    std::string refused = GuardRefusal(*h->policy, primaryIP ? primaryIP : "");
    if (refused.empty()) return CURL_PREREQFUNC_OK;
    h->refused = std::move(refused);
    h->abort = Hop::Abort::Refused;
    return CURL_PREREQFUNC_ABORT;
  }

  static std::string addressText(const sockaddr* a) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
    } else if (a->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
    } else {
      return "address family " + std::to_string(a->sa_family);
    }
    return buf;
  }

  static int closeSocket(void* p, curl_socket_t fd) {
    auto* loop = static_cast<Loop*>(p);
    if (auto it = loop->sockets_.find(fd); it != loop->sockets_.end()) {
      std::erase(it->second->fds, fd);
      loop->sockets_.erase(it);
    }
    return close(fd);
  }

  void Wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

 private:
  void newMulti() {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, opts_.MaxIdleConns);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    timerSet_ = false;
  }

  // libcurl says which events of a socket it waits for (or that it waits for none any more).
  static int onSocket(CURL*, curl_socket_t fd, int what, void* p, void*) {
    auto* loop = static_cast<Loop*>(p);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(loop->ep_, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly once the socket is closed
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (epoll_ctl(loop->ep_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      epoll_ctl(loop->ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }

  // libcurl's one timer: when it next needs a call without a socket event (-1: never).
  static int onTimer(CURLM*, long ms, void* p) {
    auto* loop = static_cast<Loop*>(p);
    loop->timerSet_ = ms >= 0;
    if (ms >= 0) loop->timerAt_ = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  void finished() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Hop* h = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &h);
      h->result = m->data.result;
      complete(h);
    }
  }

  // Hands the hop back to its caller; the hop must not be touched afterwards.
  void complete(Hop* h) {
    curl_multi_remove_handle(multi_, h->easy);
    for (curl_socket_t fd : h->fds) sockets_.erase(fd);  // now the connection cache's
    h->fds.clear();
    active_.erase(std::remove(active_.begin(), active_.end(), h), active_.end());
    lastUse_ = Clock::now();
    h->done.Set();
  }

  void abort(Hop* h, Hop::Abort why) {
    h->abort = why;
    h->result = CURLE_ABORTED_BY_CALLBACK;
    complete(h);
  }

  // Connecting and the TLS handshake have limits of their own (libcurl's connect time-out would
  // count both together).
  void checkConnecting(Hop* h, Clock::time_point now) {
    curl_off_t pretransfer = 0, appconnect = 0;
    curl_easy_getinfo(h->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) {
      h->connected = true;
      return;
    }
    if (!h->tcpConnectedAt) {
      for (curl_socket_t fd : h->fds) {
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          h->tcpConnectedAt = now;
          break;
        }
      }
    }
    if (!h->tcpConnectedAt) {
      if (now - h->start > opts_.ConnectTimeout) abort(h, Hop::Abort::ConnectTimeout);
      return;
    }
    if (!h->tls) return;
    curl_easy_getinfo(h->easy, CURLINFO_APPCONNECT_TIME_T, &appconnect);
    if (appconnect == 0 && now - *h->tcpConnectedAt > opts_.TLSHandshakeTimeout) {
      abort(h, Hop::Abort::TLSTimeout);
    }
  }

  void run() {
    for (;;) {
      std::vector<Hop*> incoming;
      bool closing;
      {
        std::lock_guard lock(mu_);
        incoming.swap(pending_);
        closing = closing_;
      }
      Clock::time_point now = Clock::now();
      if (closing) {
        for (Hop* h : incoming) {
          h->abort = Hop::Abort::Closing;
          h->done.Set();
        }
        for (Hop* h : std::vector<Hop*>(active_)) abort(h, Hop::Abort::Closing);
        return;
      }
      for (Hop* h : incoming) {
        h->start = now;
        if (curl_multi_add_handle(multi_, h->easy) != CURLM_OK) {
          h->result = CURLE_FAILED_INIT;
          h->done.Set();
          continue;
        }
        active_.push_back(h);
        mayHoldConns_ = true;
        lastUse_ = now;
      }

      int running = 0;
      now = Clock::now();  // adding a hop sets libcurl's timer to "now"
      if (timerSet_ && now >= timerAt_) {
        timerSet_ = false;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        finished();
      }

      // The limits that libcurl does not keep for us: looked at every 50 ms while something is
      // connecting, at the nearest deadline, at least once a second, and at once on a wake-up
      // (a new hop or a stop request).
      now = Clock::now();
      if (woke_ || !incoming.empty() || now >= nextScan_) {
        bool connecting = false;
        std::optional<Clock::time_point> nearest;
        for (Hop* h : std::vector<Hop*>(active_)) {
          if (h->stop.stop_requested()) {
            abort(h, Hop::Abort::Stopped);
            continue;
          }
          if (h->deadline && now >= *h->deadline) {
            abort(h, Hop::Abort::TimedOut);
            continue;
          }
          if (!h->connected) {
            checkConnecting(h, now);
            connecting = connecting || !h->connected;
          }
          if (h->deadline && (!nearest || *h->deadline < *nearest)) nearest = *h->deadline;
        }
        nextScan_ = now + (connecting ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000));
        if (nearest && *nearest < nextScan_) nextScan_ = *nearest;
      }
      woke_ = false;

      // Every cached connection has been idle at least since lastUse_: past the idle limit they
      // all go (libcurl itself only drops stale connections when a new transfer starts).
      if (active_.empty() && mayHoldConns_ && now - lastUse_ >= opts_.IdleConnTimeout) {
        curl_multi_cleanup(multi_);
        newMulti();
        mayHoldConns_ = false;
      }

      Clock::time_point wakeAt = now + std::chrono::seconds(60);
      if (!active_.empty()) wakeAt = std::min(wakeAt, nextScan_);
      if (timerSet_) wakeAt = std::min(wakeAt, timerAt_);
      if (active_.empty() && mayHoldConns_) wakeAt = std::min(wakeAt, lastUse_ + opts_.IdleConnTimeout);
      auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
      int timeoutMs = static_cast<int>(std::clamp<int64_t>(waitMs, 0, 60000));
      if (wakeFd_ < 0) timeoutMs = std::min(timeoutMs, 20);  // no wake-up channel: look often

      epoll_event events[64];
      int n = ep_ >= 0 ? epoll_wait(ep_, events, 64, timeoutMs) : 0;
      if (ep_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeFd_) {
          uint64_t v;
          (void)!read(wakeFd_, &v, sizeof v);
          woke_ = true;
          continue;
        }
        int mask = 0;
        if (events[i].events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, mask, &running);
      }
      finished();
    }
  }

  const ClientOptions& opts_;
  int wakeFd_ = -1;
  int ep_ = -1;
  std::mutex mu_;
  std::vector<Hop*> pending_;  // guarded by mu_
  bool closing_ = false;       // guarded by mu_

  // Loop thread only.
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, Hop*> sockets_;  // sockets of running hops
  std::vector<Hop*> active_;
  bool timerSet_ = false;         // libcurl's timer, set through onTimer
  Clock::time_point timerAt_;
  Clock::time_point nextScan_;    // when the limits of the running hops are next looked at
  bool woke_ = false;              // the wake-up channel fired since the last look
  bool mayHoldConns_ = false;
  Clock::time_point lastUse_;
  std::thread thread_;
};

// ---- the client --------------------------------------------------------------------------------

HTTPClient::HTTPClient(ClientOptions opts) : opts_(std::move(opts)) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
  loop_ = std::make_unique<Loop>(opts_);
}

HTTPClient::~HTTPClient() = default;

HTTPClient& HTTPClient::Shared() {
  static HTTPClient* client = [] {
    ClientOptions opts;
    opts.Proxy = ProxyConfig::FromEnvironment();
    return new HTTPClient(std::move(opts));  // lives until the process ends
  }();
  return *client;
}

Error HTTPClient::performHop(Hop& hop) {
  CURL* e = hop.easy;
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &hop);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by Get
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.UserAgent.c_str());
  // Certificates are always verified: against CAFile when set, else the system's bundle.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.CAFile.c_str());
  hop.headers = curl_slist_append(nullptr, "Accept:");  // libcurl's own default, not wanted
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop.headers);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((opts_.ConnectTimeout + opts_.TLSHandshakeTimeout).count() + 1000));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.KeepAlive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.KeepAlive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         opts_.IdleConnTimeout).count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
  hop.loop = loop_.get();
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Loop::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Loop::closeSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, loop_.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Loop::beforeRequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);

  {
    std::stop_callback wake(hop.stop, [this] { loop_->Wake(); });
    loop_->Submit(&hop);
    hop.done.Wait();
  }

  switch (hop.abort) {
    case Hop::Abort::BodyTooLarge: return ErrBodyTooLarge;
    case Hop::Abort::BodyNotRead:
    case Hop::Abort::RedirectBodyCut: return Error();
    case Hop::Abort::ConnectTimeout:
      return Error::New(ormund::Sprintf("connection not established within %d ms",
                                        static_cast<int64_t>(opts_.ConnectTimeout.count())));
    case Hop::Abort::TLSTimeout:
      return Error::New(ormund::Sprintf("TLS handshake timeout after %d ms",
                                        static_cast<int64_t>(opts_.TLSHandshakeTimeout.count())));
    case Hop::Abort::Stopped: return Error::New("request cancelled");
    case Hop::Abort::Closing: return Error::New("HTTP client closed");
    case Hop::Abort::Refused: return Error::New(hop.refused);
    case Hop::Abort::TimedOut: return ErrFetchTimedOut;
    case Hop::Abort::None: break;
  }
  // Every address of the name was refused by the guard: say so rather than "failed to connect".
  if (hop.result != CURLE_OK && !hop.refused.empty() && !hop.connected) return Error::New(hop.refused);
  if (hop.result == CURLE_OK) return Error();
  std::string reason = hop.errbuf[0] ? hop.errbuf : curl_easy_strerror(hop.result);
  if (hop.headersDone && hop.status == 200) return Error::WithInner(reason, ErrReadingBody);
  return Error::New(reason);
}

Result<Response> HTTPClient::Get(std::string_view rawURL, size_t maxBody, std::stop_token stop,
                                 const FetchPolicy& policy) {
  std::optional<Clock::time_point> deadline;
  if (policy.Timeout.count() > 0) deadline = Clock::now() + policy.Timeout;
  auto parsed = ormund::url::Parse(rawURL);
  if (!parsed) return parsed.error();
  URL u = std::move(*parsed);
  std::string referer;

  for (int requests = 1;; ++requests) {
    if (u.Scheme != "http" && u.Scheme != "https") {
      return clientError(u, "unsupported protocol scheme " + ormund::Quote(u.Scheme, ormund::QuoteStyle::kUnicode));
    }
    if (u.Hostname().empty()) return clientError(u, "no host in request URL");

    Hop hop;
    hop.url = curlURL(u);
    hop.tls = u.Scheme == "https";
    hop.maxBody = maxBody;
    hop.stop = stop;
    hop.policy = &policy;
    hop.deadline = deadline;
    hop.easy = curl_easy_init();
    if (!hop.easy) return clientError(u, "cannot create a transfer");
    std::string proxy = opts_.Proxy.ProxyFor(u);
    curl_easy_setopt(hop.easy, CURLOPT_PROXY, proxy.c_str());  // "" turns libcurl's own lookup off
    curl_easy_setopt(hop.easy, CURLOPT_NOPROXY, "");
    if (!referer.empty()) curl_easy_setopt(hop.easy, CURLOPT_REFERER, referer.c_str());

    Error err = performHop(hop);
    char* redirect = nullptr;
    std::string next;
    if (!err && isRedirect(hop.status) && hop.hasLocation &&
        curl_easy_getinfo(hop.easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
      next = redirect;
    }
    curl_easy_cleanup(hop.easy);
    curl_slist_free_all(hop.headers);

    if (err) {
      if (ormund::Is(err, ErrBodyTooLarge) || ormund::Is(err, ErrReadingBody)) return err;
      if (ormund::Is(err, ErrFetchTimedOut)) {
        return clientError(u, ormund::Sprintf("fetch timed out after %d ms",
                                              static_cast<int64_t>(policy.Timeout.count())));
      }
      return clientError(u, err.Text());
    }
    if (!isRedirect(hop.status) || !hop.hasLocation) {
      Response r;
      r.Status = hop.status;
      r.Body = std::move(hop.body);
      r.FinalURL = displayURL(u);
      return r;
    }
    if (requests >= opts_.MaxRequests) {
      return clientError(u, ormund::Sprintf("stopped after %d redirects", opts_.MaxRequests));
    }
    if (next.empty()) return clientError(u, "failed to follow redirect: unusable Location header");
    auto target = ormund::url::Parse(next);
    if (!target) return clientError(u, "failed to follow redirect: " + target.error().Text());
    referer = refererFor(u, *target);
    u = std::move(*target);
  }
}

}  // namespace fetcher::direct_access

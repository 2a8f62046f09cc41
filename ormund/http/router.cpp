#include "ormund/http/router.h"

#include <algorithm>
#include <map>

#include "ormund/http/errors.h"
#include "ormund/http/path.h"

namespace ormund::http {

Route& Route::Bind(Middleware mw) {
  middleware_.push_back(std::move(mw));
  return *this;
}

Route& Route::Unbind(std::string id) {
  unbound_.push_back(std::move(id));
  return *this;
}

namespace {

bool isValidName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return !(n[0] >= '0' && n[0] <= '9');
}

// Splits "/a/b/" into {"a", "b", ""}; "/" into {""}.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  for (;;) {
    size_t slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Use(std::string id, Middleware mw) { global_.push_back({std::move(id), std::move(mw)}); }

Route& Router::Add(std::string_view method, std::string_view pattern, Handler handler) {
  auto r = std::make_unique<Route>();
  r->method_ = std::string(method);
  r->pattern_ = std::string(pattern);
  r->handler_ = std::move(handler);
  if (pattern.empty() || pattern[0] != '/') {
    r->patternErr_ = Errorf("route pattern %q must begin with \"/\"", pattern);
  } else {
    std::vector<std::string_view> segs = splitPath(pattern);
    for (size_t i = 0; i < segs.size() && !r->patternErr_; ++i) {
      std::string_view s = segs[i];
      const bool last = i + 1 == segs.size();
      if (s.empty()) {
        // Only a trailing "/" may leave an empty segment: it matches everything below.
        if (!last) r->patternErr_ = Errorf("route pattern %q has an empty segment", pattern);
        else r->segments_.push_back({Route::SegKind::kRest, ""});
      } else if (s.front() == '{') {
        if (s.back() != '}') {
          r->patternErr_ = Errorf("route pattern %q has a bad wildcard", pattern);
          break;
        }
        std::string_view name = s.substr(1, s.size() - 2);
        if (name == "$") {
          if (!last) r->patternErr_ = Errorf("route pattern %q: {$} must be last", pattern);
          else r->segments_.push_back({Route::SegKind::kEnd, ""});
        } else if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
          name.remove_suffix(3);
          if (!last || !isValidName(name)) r->patternErr_ = Errorf("route pattern %q has a bad rest wildcard", pattern);
          else r->segments_.push_back({Route::SegKind::kRest, std::string(name)});
        } else if (!isValidName(name)) {
          r->patternErr_ = Errorf("route pattern %q has a bad wildcard name", pattern);
        } else {
          r->segments_.push_back({Route::SegKind::kWildcard, std::string(name)});
        }
      } else if (s.find('{') != std::string_view::npos || s.find('}') != std::string_view::npos) {
        r->patternErr_ = Errorf("route pattern %q: a wildcard must be a whole segment", pattern);
      } else {
        auto lit = PathUnescape(s);
        if (!lit.ok()) r->patternErr_ = Errorf("route pattern %q: %w", pattern, lit.error());
        else r->segments_.push_back({Route::SegKind::kLiteral, std::move(*lit)});
      }
    }
  }
  insert(*r);
  routes_.push_back(std::move(r));
  return *routes_.back();
}

Error Router::Build() {
  if (built_) return {};
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& a = *routes_[i];
    if (a.patternErr_) return a.patternErr_;
    for (size_t j = 0; j < i; ++j) {
      const Route& b = *routes_[j];
      if (a.method_ != b.method_ || a.segments_.size() != b.segments_.size()) continue;
      bool same = true;
      for (size_t k = 0; k < a.segments_.size() && same; ++k) {
        const auto& x = a.segments_[k];
        const auto& y = b.segments_[k];
        same = x.kind == y.kind && (x.kind != Route::SegKind::kLiteral || x.text == y.text);
      }
      if (same) {
        return Errorf("route %q %q conflicts with route %q %q", a.method_, a.pattern_, b.method_,
                      b.pattern_);
      }
    }
  }
  Add("", "/{path...}", [](RequestEvent&) { return NewNotFoundError(); });
  built_ = true;
  return {};
}

// A node of the route tree: the routes that end here, and the ways on by the next segment.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;  // by decoded text
  std::unique_ptr<Node> wildcard;                                      // {name}
  std::vector<const Route*> here;  // patterns that end at this node
  std::vector<const Route*> rest;  // patterns whose last segment, next, is {name...} (or a trailing "/")
  std::vector<const Route*> end;   // patterns whose last segment, next, is {$}
};

namespace {

constexpr int kRestPick = -1;

}  // namespace

// One request's walk through the tree. Reused by the thread (a match never suspends), so that a
// match allocates nothing once the thread has served a path as long.
struct Router::MatchState {
  std::string_view method, rawPath;
  std::vector<std::string_view> raw;  // the raw path's segments
  std::vector<std::string> decoded;   // segments holding escapes, decoded
  std::vector<std::string_view> seg;  // decoded segments, once looked at
  std::vector<char> segState;         // 0 not looked at, 1 in seg, 2 not decodable
  std::vector<int> picks;             // the values so far: segment indexes, or kRestPick
  size_t restOffset = 0;              // where the rest value starts in rawPath
  const Route* best = nullptr;

  void Reset(const Request& req) {
    method = req.method;
    rawPath = req.rawPath;
    raw.clear();
    picks.clear();
    best = nullptr;
    std::string_view p = rawPath;
    p.remove_prefix(1);
    for (;;) {
      const size_t slash = p.find('/');
      raw.push_back(p.substr(0, slash));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    if (seg.size() < raw.size()) {
      seg.resize(raw.size());
      decoded.resize(raw.size());
    }
    segState.assign(raw.size(), 0);
  }

  // Segment i decoded, or null when it holds a bad escape.
  const std::string_view* Segment(size_t i) {
    if (segState[i] == 0) {
      if (raw[i].find('%') == std::string_view::npos) {
        seg[i] = raw[i];
        segState[i] = 1;
      } else if (auto d = PathUnescape(raw[i]); d.ok()) {
        decoded[i] = std::move(*d);
        seg[i] = decoded[i];
        segState[i] = 1;
      } else {
        segState[i] = 2;
      }
    }
    return segState[i] == 1 ? &seg[i] : nullptr;
  }

  // Takes the route of routes that suits the method best (a route with the method, then a GET
  // route for HEAD, then one for any method; the first added on a tie).
  bool Pick(const std::vector<const Route*>& routes) {
    const Route* found = nullptr;
    int foundRank = -1;
    for (const Route* r : routes) {
      int rank;
      if (r->method_.empty()) rank = 0;
      else if (r->method_ == method) rank = 2;
      else if (r->method_ == "GET" && method == "HEAD") rank = 1;
      else continue;
      if (rank > foundRank) {
        found = r;
        foundRank = rank;
      }
    }
    best = found;
    return found != nullptr;
  }
};

void Router::insert(const Route& r) {
  if (r.patternErr_) return;
  if (!root_) root_ = std::make_unique<Node>();
  Node* n = root_.get();
  for (const auto& seg : r.segments_) {
    switch (seg.kind) {
      case Route::SegKind::kLiteral: {
        auto& child = n->literals[seg.text];
        if (!child) child = std::make_unique<Node>();
        n = child.get();
        break;
      }
      case Route::SegKind::kWildcard:
        if (!n->wildcard) n->wildcard = std::make_unique<Node>();
        n = n->wildcard.get();
        break;
      case Route::SegKind::kRest:
        n->rest.push_back(&r);
        return;
      case Route::SegKind::kEnd:
        n->end.push_back(&r);
        return;
    }
  }
  n->here.push_back(&r);
}

// Segment by segment a literal beats {name}, which beats {name...}: trying the ways on in that
// order, the first route found is the most specific one that takes the method.
bool Router::descend(const Node& n, size_t i, MatchState& m) const {
  const size_t count = m.raw.size();
  if (i == count) return m.Pick(n.here);
  if (i + 1 == count && m.raw[i].empty() && m.Pick(n.end)) return true;  // literals are never empty
  if (const std::string_view* s = m.Segment(i)) {
    if (auto it = n.literals.find(*s); it != n.literals.end() && descend(*it->second, i + 1, m)) return true;
    if (n.wildcard && !s->empty()) {
      m.picks.push_back(static_cast<int>(i));
      if (descend(*n.wildcard, i + 1, m)) return true;
      m.picks.pop_back();
    }
  }
  if (!n.rest.empty()) {
    const size_t offset = static_cast<size_t>(m.raw[i].data() - m.rawPath.data());
    if (ValidEscapes(m.rawPath.substr(offset)) && m.Pick(n.rest)) {
      m.picks.push_back(kRestPick);
      m.restOffset = offset;
      return true;
    }
  }
  return false;
}

const Route* Router::match(const Request& req, std::vector<std::string>* values) const {
  if (!root_) return nullptr;
  thread_local MatchState m;
  values->clear();
  if (req.rawPath.empty() || req.rawPath[0] != '/') {
    // "*" and other odd targets reach only the routes that take any path, with an empty rest.
    m.method = req.method;
    if (!m.Pick(root_->rest)) return nullptr;
    values->emplace_back();
    return m.best;
  }
  m.Reset(req);
  const Route* found = nullptr;
  if (descend(*root_, 0, m)) {
    found = m.best;
    values->reserve(m.picks.size());
    for (int pick : m.picks) {
      if (pick == kRestPick) values->push_back(*PathUnescape(m.rawPath.substr(m.restOffset)));
      else values->emplace_back(*m.Segment(static_cast<size_t>(pick)));
    }
  }
  if (m.raw.size() > 64) m = MatchState();  // a path of many segments leaves no large buffers behind
  return found;
}

Error Router::runChain(RequestEvent& ev, const Route& route) const {
  std::vector<const Middleware*> chain;
  chain.reserve(global_.size() + route.middleware_.size());
  for (const auto& g : global_) {
    if (!g.id.empty() &&
        std::find(route.unbound_.begin(), route.unbound_.end(), g.id) != route.unbound_.end()) {
      continue;
    }
    chain.push_back(&g.mw);
  }
  for (const auto& m : route.middleware_) chain.push_back(&m);

  struct Runner {
    const std::vector<const Middleware*>& chain;
    const Handler& handler;
    Error call(RequestEvent& e, size_t i) const {
      if (i == chain.size()) return handler ? handler(e) : NewNotFoundError();
      Handler next = [this, i](RequestEvent& e2) { return call(e2, i + 1); };
      return (*chain[i])(e, next);
    }
  };
  Runner runner{chain, route.handler_};
  return runner.call(ev, 0);
}

void Router::Serve(RequestEvent& ev) const {
  const Request& req = ev.request();
  if (req.method != "CONNECT" && !req.rawPath.empty() && req.rawPath[0] == '/') {
    if (auto target = RedirectTargetForUncleanPath(req.rawPath)) {
      std::string location = std::move(*target);
      if (!req.rawQuery.empty()) {
        location += '?';
        location += req.rawQuery;
      }
      (void)ev.Redirect(301, location);
      return;
    }
  }
  std::vector<std::string> values;
  const Route* route = match(req, &values);
  if (!route) {
    WriteErrorReply(ev, NewNotFoundError());
    return;
  }
  size_t vi = 0;
  for (const auto& seg : route->segments_) {
    if (seg.kind == Route::SegKind::kWildcard || seg.kind == Route::SegKind::kRest) {
      if (vi < values.size() && !seg.text.empty()) ev.SetPathValue(seg.text, values[vi]);
      ++vi;
    }
  }
  if (Error err = runChain(ev, *route)) WriteErrorReply(ev, err);
}

}  // namespace ormund::http

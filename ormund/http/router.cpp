#include "ormund/http/router.h"

#include <algorithm>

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

const Route* Router::match(const Request& req, std::vector<std::string>* values) const {
  const std::string& method = req.method;
  std::vector<std::string_view> raw = splitPath(req.rawPath);
  std::vector<std::string> decoded(raw.size());
  std::vector<bool> decodedOk(raw.size(), false), decodedDone(raw.size(), false);
  auto segment = [&](size_t i) -> const std::string* {
    if (!decodedDone[i]) {
      decodedDone[i] = true;
      auto d = PathUnescape(raw[i]);
      if (d.ok()) {
        decoded[i] = std::move(*d);
        decodedOk[i] = true;
      }
    }
    return decodedOk[i] ? &decoded[i] : nullptr;
  };
  const bool rawIsPath = !req.rawPath.empty() && req.rawPath[0] == '/';

  // A candidate's values are kept as picks (a decoded segment's index, or kRestPick for the rest
  // of the path in rest) and copied out for the best route only; the vectors are reused across
  // the routes, so trying a route allocates nothing.
  constexpr int kRestPick = -1;
  const Route* best = nullptr;
  std::vector<int> bestRank, rank;
  std::vector<int> bestPicks, picks;
  std::string bestRest, rest;
  int bestMethodRank = -1;
  for (const auto& rp : routes_) {
    const Route& r = *rp;
    if (r.patternErr_) continue;
    int methodRank;
    if (r.method_.empty()) methodRank = 0;
    else if (r.method_ == method) methodRank = 2;
    else if (r.method_ == "GET" && method == "HEAD") methodRank = 1;
    else continue;
    if (!rawIsPath) {
      // "*" and other odd targets reach only routes that take any path.
      if (r.segments_.size() != 1 || r.segments_[0].kind != Route::SegKind::kRest) continue;
    }
    picks.clear();
    rank.clear();
    bool ok = true;
    size_t i = 0;
    for (size_t k = 0; k < r.segments_.size() && ok; ++k) {
      const auto& seg = r.segments_[k];
      switch (seg.kind) {
        case Route::SegKind::kLiteral: {
          const std::string* s = i < raw.size() && rawIsPath ? segment(i) : nullptr;
          ok = s && *s == seg.text;
          ++i;
          rank.push_back(0);
          break;
        }
        case Route::SegKind::kWildcard: {
          const std::string* s = i < raw.size() && rawIsPath ? segment(i) : nullptr;
          ok = s && !s->empty();
          if (ok) picks.push_back(static_cast<int>(i));
          ++i;
          rank.push_back(1);
          break;
        }
        case Route::SegKind::kEnd:
          ok = rawIsPath && i + 1 == raw.size() && raw[i].empty();
          i = raw.size();
          rank.push_back(0);
          break;
        case Route::SegKind::kRest: {
          rest.clear();
          if (rawIsPath && i < raw.size()) {
            // The rest of the raw path after segment i-1, decoded as a whole.
            size_t offset = static_cast<size_t>(raw[i].data() - req.rawPath.data());
            auto d = PathUnescape(std::string_view(req.rawPath).substr(offset));
            ok = d.ok();
            if (ok) rest = std::move(*d);
          } else if (rawIsPath) {
            ok = false;  // the path ended before this segment
          }
          i = raw.size();
          picks.push_back(kRestPick);
          rank.push_back(2);
          break;
        }
      }
    }
    if (!ok || i != raw.size()) continue;
    // More specific: lower segment ranks (literal < {name} < {name...}); on a tie, the method.
    const bool better =
        !best || rank < bestRank || (rank == bestRank && methodRank > bestMethodRank);
    if (!better) continue;
    best = &r;
    bestRank.swap(rank);
    bestPicks.swap(picks);
    bestRest.swap(rest);
    bestMethodRank = methodRank;
  }
  if (best) {
    values->clear();
    values->reserve(bestPicks.size());
    for (int pick : bestPicks) {
      values->push_back(pick == kRestPick ? std::move(bestRest) : *segment(static_cast<size_t>(pick)));
    }
  }
  return best;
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

// Router: the route table and the request chain.
//
// A route is a method ("" for any) and a path pattern of segments: literals, `{name}` (one
// segment), `{name...}` (the rest of the path, possibly empty; last only), and `{$}` (end of path,
// last only). A pattern ending in "/" matches everything below it. Of several matching routes the
// more specific wins: segment by segment a literal beats `{name}`, which beats `{name...}`; then a
// route with a method beats one without; a GET route also answers HEAD (an explicit HEAD route
// beats it). Build() adds the catch-all route (any method, any path) answering 404 "The requested
// resource wasn't found.". A method without a route for the path falls to that catch-all: there
// is never a 405.
//
// Serve() answers one request:
//   1. a path that is not clean ("." or ".." segments, repeated slashes) gets a 301 redirect to
//      the cleaned path (query kept), without running the chain (so none of its headers);
//   2. the best route is matched and its path values set;
//   3. the chain runs: the global middleware in the order of Use() (minus the ids the route
//      unbinds), then the route's own middleware, then the handler;
//   4. an error returned by the chain becomes the error reply (errors.h).
//
// The host's standard chain (middlewares.h), in order:
//   CORS → request log → crash recovery → auth → security headers → rate limit → body limit → route
//
// Threads: routes and middleware are added before Build(); afterwards the router is read-only and
// Serve() is called concurrently from the server's workers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/http/request_event.h"
#include "ormund/util/error.h"

namespace ormund::http {

using Handler = std::function<Error(RequestEvent&)>;
using Middleware = std::function<Error(RequestEvent&, const Handler& next)>;

class Route {
 public:
  // Adds a middleware that runs after the global ones, in the order bound.
  Route& Bind(Middleware mw);
  // Leaves out the global middleware registered under id for this route.
  Route& Unbind(std::string id);

  const std::string& method() const { return method_; }
  const std::string& pattern() const { return pattern_; }

 private:
  friend class Router;
  enum class SegKind { kLiteral, kWildcard, kRest, kEnd };
  struct Segment {
    SegKind kind;
    std::string text;  // literal text, or the wildcard's name
  };
  std::string method_;
  std::string pattern_;
  std::vector<Segment> segments_;
  Handler handler_;
  std::vector<Middleware> middleware_;
  std::vector<std::string> unbound_;
  Error patternErr_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a global middleware; id (may be empty) lets routes unbind it.
  void Use(std::string id, Middleware mw);

  // Adds a route. method "" matches every method. A bad pattern is reported by Build().
  Route& Add(std::string_view method, std::string_view pattern, Handler handler);
  Route& Any(std::string_view pattern, Handler h) { return Add("", pattern, std::move(h)); }
  Route& GET(std::string_view pattern, Handler h) { return Add("GET", pattern, std::move(h)); }
  Route& POST(std::string_view pattern, Handler h) { return Add("POST", pattern, std::move(h)); }
  Route& PUT(std::string_view pattern, Handler h) { return Add("PUT", pattern, std::move(h)); }
  Route& PATCH(std::string_view pattern, Handler h) { return Add("PATCH", pattern, std::move(h)); }
  Route& DELETE(std::string_view pattern, Handler h) { return Add("DELETE", pattern, std::move(h)); }

  // Checks the patterns (bad syntax, two routes with the same method and pattern) and adds the
  // catch-all route. Call once, after every route is added and before serving.
  Error Build();

  // Answers one request (see above). The reply is left in ev.reply().
  void Serve(RequestEvent& ev) const;

 private:
  struct Named {
    std::string id;
    Middleware mw;
  };
  struct Node;
  struct MatchState;
  void insert(const Route& r);
  const Route* match(const Request& req, std::vector<std::string>* values) const;
  bool descend(const Node& n, size_t i, MatchState& m) const;
  Error runChain(RequestEvent& ev, const Route& route) const;

  std::vector<Named> global_;
  std::vector<std::unique_ptr<Route>> routes_;
  // The routes by segment, so that a request walks its own path instead of every route.
  std::unique_ptr<Node> root_;
  bool built_ = false;
};

}  // namespace ormund::http

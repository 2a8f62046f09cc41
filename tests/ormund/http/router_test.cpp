/*
 * Tests the router against a table of routes whose literal, wildcard, rest and exact patterns
 * overlap. makeRequest builds each request and serve runs it, and every handler from named echoes
 * its name and path values, so the body shows which route answered. The tests cover precedence
 * among patterns, method fallback, redirects of unclean paths ahead of middleware, middleware
 * nesting with Bind and Unbind, error replies, and Build rejecting bad or conflicting patterns.
 */
#include "ormund/http/router.h"

#include <gtest/gtest.h>

#include "ormund/http/errors.h"
#include "ormund/http/path.h"
#include "tests/testing/matchers.h"

namespace ormund::http {
namespace {

// The target splits at its first '?'. The path is the unescaped raw path, or the raw path itself
// when unescaping fails, as it does for "/files/%zz".
Request makeRequest(const std::string& method, const std::string& target) {
  Request r;
  r.method = method;
  r.target = target;
  // With no '?', q is npos, so substr takes the whole target and rawQuery stays empty;
  // "/a/../b?x=1&y" gives rawPath "/a/../b" and rawQuery "x=1&y".
  size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  auto p = PathUnescape(r.rawPath);
  r.path = p.ok() ? *p : r.rawPath;
  return r;
}

// A handler answering with its name and path values.
Handler named(std::string name) {
  // name is captured by value so the handler keeps it after named returns; absent path values read
  // as empty, giving bodies such as "health id= rest=".
  return [name](RequestEvent& ev) {
    return ev.String(200, name + " id=" + ev.PathValue("id") + " rest=" + ev.PathValue("rest"));
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // Precedence must not follow registration order: "/files/special" is added after
  // "/files/{rest...}" yet wins for that path.
  void SetUp() override {
    router.GET("/api/health", named("health"));
    router.GET("/api/collections/{id}/records", named("list"));
    router.POST("/api/collections/{id}/records", named("create"));
    // Only /api/health has its own HEAD route; HEAD elsewhere is answered by the GET route, as the
    // "list" case shows.
    router.Add("HEAD", "/api/health", named("head-health"));
    router.Any("/api/any/{id}", named("any"));
    // For GET, this method-specific route beats the Any route on the same pattern; DELETE still
    // reaches "any".
    router.GET("/api/any/{id}", named("get-any"));
    router.GET("/files/{rest...}", named("files"));
    router.GET("/files/special", named("special"));
    router.GET("/{rest...}", named("public"));
    router.GET("/exact/{$}", named("exact"));
    router.GET("/api/collections/special/x", named("special-x"));
    router.POST("/api/lit/x", named("post-lit"));
    router.GET("/api/{id}/x", named("get-wild-x"));
    // Build must succeed before Serve; ASSERT stops the test here if it fails.
    ASSERT_THAT(router.Build(), testing_util::IsOk());
  }

  struct Out {
    int status;
    std::string body;
    std::string location;
  };
  Out serve(const std::string& method, const std::string& target) {
    RequestEvent ev(makeRequest(method, target));
    router.Serve(ev);
    return {ev.Status(), ev.reply().body, std::string(ev.reply().headers.Get("Location"))};
  }

  Router router;
};

TEST_F(RouterTest, Precedence) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/health", 200, "health id= rest="},
      {"HEAD", "/api/health", 200, "head-health id= rest="},
      {"GET", "/api/collections/links/records", 200, "list id=links rest="},
      {"HEAD", "/api/collections/links/records", 200, "list id=links rest="},
      {"POST", "/api/collections/links/records", 200, "create id=links rest="},
      {"GET", "/api/any/x", 200, "get-any id=x rest="},
      {"DELETE", "/api/any/x", 200, "any id=x rest="},
      {"GET", "/files/special", 200, "special id= rest="},
      {"GET", "/files/a%20b/c%2Fd", 200, "files id= rest=a b/c/d"},
      {"GET", "/files/", 200, "files id= rest="},
      {"GET", "/api/nothing-here", 200, "public id= rest=api/nothing-here"},
      {"GET", "/", 200, "public id= rest="},
      {"GET", "/exact/", 200, "exact id= rest="},
      {"GET", "/exact/more", 200, "public id= rest=exact/more"},
      {"GET", "/api/collections/%7Bx%7D/records", 200, "list id={x} rest="},
      {"GET", "/api/%68ealth", 200, "health id= rest="},
      // A literal way that leads nowhere, or only to other methods, gives way to a wildcard.
      {"GET", "/api/collections/special/records", 200, "list id=special rest="},
      {"GET", "/api/collections/special/x", 200, "special-x id= rest="},
      {"GET", "/api/lit/x", 200, "get-wild-x id=lit rest="},
      {"POST", "/api/lit/x", 200, "post-lit id= rest="},
      {"GET", "*", 200, "public id= rest="},
      {"GET", "/files/%zz", 404, "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n"},
  };
  // Worked cases: "/files/a%20b/c%2Fd" yields the decoded rest "a b/c/d", and "/exact/more" misses
  // {$} and falls to the "/{rest...}" catch-all.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Out o = serve(c.method, c.target);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
  }
}

TEST_F(RouterTest, APathOfManySegmentsMatchesLikeAnyOther) {
  std::string deep = "/files";
  // deep.substr(7) drops the 7 characters of "/files/", so rest is "s/s/..." with 100 segments.
  for (int i = 0; i < 100; i++) deep += "/s";
  // The second round checks that state left by one match does not disturb the next.
  for (int round = 0; round < 2; round++) {  // and what it leaves behind serves the next request
    EXPECT_EQ(serve("GET", deep).body, "files id= rest=" + deep.substr(7));
    EXPECT_EQ(serve("GET", "/api/collections/links/records").body, "list id=links rest=");
  }
}

// This path has routes only for GET, HEAD and POST, so other methods get the not-found reply,
// never a 405.
TEST_F(RouterTest, MethodWithoutRouteFallsToCatchAll) {
  for (const char* m : {"PUT", "PATCH", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(m);
    Out o = serve(m, "/api/collections/links/records");
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(o.body, "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n");
  }
}

TEST_F(RouterTest, UncleanPathRedirectsBeforeTheChain) {
  bool chainRan = false;
  // The probe records whether any middleware ran; a redirect must answer before the chain.
  router.Use("probe", [&](RequestEvent& ev, const Handler& next) {
    chainRan = true;
    return next(ev);
  });
  Out o = serve("GET", "/a/../b?x=1&y");
  EXPECT_EQ(o.status, 301);
  EXPECT_EQ(o.location, "/b?x=1&y");
  EXPECT_EQ(o.body, "");
  EXPECT_FALSE(chainRan);
  // Repeated slashes collapse while the trailing one is kept.
  EXPECT_EQ(serve("POST", "//api//x/").location, "/api/x/");
}

TEST(Router, ChainOrderUnbindAndErrors) {
  Router r;
  std::string trace;
  // Each step writes its name before and after calling next, so trace shows the nesting: global
  // steps wrap the route-bound step, which wraps the handler.
  auto step = [&trace](std::string name) {
    return [&trace, name](RequestEvent& ev, const Handler& next) {
      trace += name + ">";
      Error err = next(ev);
      trace += "<" + name;
      return err;
    };
  };
  r.Use("one", step("1"));
  r.Use("two", step("2"));
  r.GET("/a", [&](RequestEvent&) {
     trace += "h";
     return Error::New("plain failure");
   }).Bind(step("r"));
  r.GET("/b", [&](RequestEvent& ev) {
     trace += "h";
     return ev.NoContent(204);
   }).Unbind("one");
  ASSERT_THAT(r.Build(), testing_util::IsOk());

  RequestEvent a(makeRequest("GET", "/a"));
  r.Serve(a);
  // A plain Error from the handler becomes a 400 with the generic message.
  EXPECT_EQ(trace, "1>2>r>h<r<2<1");
  EXPECT_EQ(a.Status(), 400);
  EXPECT_EQ(a.reply().body,
            "{\"data\":{},\"message\":\"Something went wrong while processing your request.\",\"status\":400}\n");

  trace.clear();
  RequestEvent b(makeRequest("GET", "/b"));
  r.Serve(b);
  // Unbind("one") removes that step only for /b.
  EXPECT_EQ(trace, "2>h<2");
  EXPECT_EQ(b.Status(), 204);
}

TEST(Router, BuildRejectsBadAndConflictingPatterns) {
  struct Case {
    const char* method;
    const char* pattern;
  } cases[] = {{"GET", "no-slash"}, {"GET", "/a/{x"}, {"GET", "/a/{rest...}/b"}, {"GET", "/a//b"},
               {"GET", "/a{x}"},    {"GET", "/{1x}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Each bad pattern gets its own Router, so one failure cannot hide another; Build returns a
    // truthy error.
    Router r;
    r.Add(c.method, c.pattern, named("x"));
    EXPECT_TRUE(r.Build());
  }
  Router r;
  r.GET("/a/{x}", named("x"));
  // Two wildcards in the same position conflict even though their names differ.
  r.GET("/a/{y}", named("y"));
  EXPECT_TRUE(r.Build());
}

}  // namespace
}  // namespace ormund::http

/*
 * Tests the route-fetcher phase. It first checks how a URL is reduced to a normalised host, both
 * from a table of cases and from shared reference vectors. Advancing a link through the server's
 * pipeline then looks up a route by that host, records the chosen fetcher and its configuration in
 * the phase results, and adds the fetcher's phase to the orchestrator's order. Failures must leave
 * the order and the executor registry untouched, and an advance that fails marks the link failed.
 * Full walks check that the direct-access fetch stores the page as a fetched file, and fresh
 * pipelines over the same store stand for other nodes.
 */
#include "internal/link/ormund/phase_route_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/fetched_file/ormund/store.h"
#include "internal/link/model.h"
#include "internal/fetcher/direct_access/phase_fetch.h"
#include "internal/link/ormund/setup.h"
#include "internal/link/ormund/store.h"
#include "tests/testing/origin_server.h"
#include "tests/internal/link/ormund/pipeline_db.h"
#include "tests/testing/vectors.h"
#include "tests/testing/matchers.h"
#include "tests/testing/not_a_link.h"
#include "tests/testing/collections.h"

namespace links::host {
namespace {

using processor::Json;
using testing::EndsWith;
using testing::MatchesRegex;
using testing::StartsWith;
using testing_util::ErrorText;
using testing_util::IsOk;
using testing_util::OriginServer;

// The order before any link is routed; kDirectOrder is the order after routing to the
// direct-access fetcher has added its phase.
const std::vector<std::string> kStartOrder{"route_fetcher"};
const std::vector<std::string> kDirectOrder{"route_fetcher", "fetch:direct_access:fetch"};

TEST(NormalisedHost, Table) {
  struct Case {
    std::string url, host, error;
  } cases[] = {
      {"http://WWW.Host-A:8443/x", "host-a:8443", ""},
      {"http://www.www.host-a/", "www.host-a", ""},
      {"http://wwwhost-a/", "wwwhost-a", ""},
      {"http://www./", "", ""},
      {"http://[::1]:8080/", "[::1]:8080", ""},
      {"example.com/page", "", ""},
      {"//user@WWW.Example.COM/", "example.com", ""},
      {"https://ÉCOLE.fr/", "école.fr", ""},
      {"http://host/a\tb", "", "parse \"http://host/a\\tb\": invalid control character in URL"},
      {":x", "", "parse \":x\": missing protocol scheme"},
      {"http://ho st/", "", "parse \"http://ho st/\": invalid character \" \" in host name"},
      {"http://host:8o/", "", "parse \"http://host:8o/\": invalid port \":8o\" after host"},
      {"http://[::1/", "", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h/%zz#x", "", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto h = NormalisedHost(c.url);
    if (c.error.empty()) {
      ASSERT_THAT(h, IsOk());
      EXPECT_EQ(*h, c.host);
    } else {
      EXPECT_THAT(h, ErrorText(c.error));
    }
  }
  // Hostile input ends in a value or an error, never a crash.
  EXPECT_THAT(NormalisedHost("http://" + std::string(2 << 20, 'a') + "/"), IsOk());
  // Bytes that are not valid UTF-8 in the host and path still give a value.
  EXPECT_THAT(NormalisedHost("http://\xff\xfe/\xc0"), IsOk());
}

TEST(NormalisedHost, ReferenceVectors) {
  // When the vectors file is absent, the test is skipped rather than failed.
  auto cases = testing_util::LoadVectors("url_parse.json");
  if (!cases) GTEST_SKIP() << "url_parse.json not found among the shared vectors";
  for (const auto& c : *cases) {
    if (c.contains("note")) continue;  // not binding
    std::string input = c["input"], category = c["category"];
    SCOPED_TRACE(category + ": " + input);
    auto h = NormalisedHost(input);
    if (c["ok"].get<bool>()) {
      ASSERT_THAT(h, IsOk());
      EXPECT_EQ(*h, c["normalised"].get<std::string>());
    } else if (category == "control" || category == "userinfo") {
      ASSERT_FALSE(h.ok());
      std::string want = c["error"];
      EXPECT_THAT(h.error().Text(), StartsWith(want.substr(0, want.find("\": ") + 3)));
    } else {
      EXPECT_THAT(h, ErrorText(c["error"].get<std::string>()));
    }
  }
}

// A pipeline as the server builds it, over a temporary data directory.
class RoutePhase : public testing::Test {
 protected:
  testing_util::PipelineDB db;
  // db is declared before p, so Setup runs on an app that already exists.
  Pipeline p = links::host::Setup(*db.app);

  Link load(const std::string& id) {
    auto r = p.Orchestrator->Get(id);
    EXPECT_THAT(r, IsOk());
    // A failed load is already reported by the expectation above; returning an empty Link lets the
    // test carry on.
    return r.ok() ? *dynamic_cast<Link*>(r->get()) : Link();
  }
  static const Link& asLink(const processor::RecordPtr& r) { return *dynamic_cast<Link*>(r.get()); }
};

TEST_F(RoutePhase, StartState) {
  // Before any link is routed, only the route phase exists and the fetch phase is not registered.
  EXPECT_EQ(p.Orchestrator->Order(), kStartOrder);
  ASSERT_TRUE(p.Orchestrator->Phase("route_fetcher"));
  EXPECT_TRUE(p.Orchestrator->Phase("route_fetcher")->Dependencies.empty());
  EXPECT_FALSE(p.Orchestrator->Phase("fetch:direct_access:fetch"));

  // A link stored on a fetcher phase cannot move until that phase is registered again.
  std::string id = db.AddLink("http://example.com/");
  // Writes the phase straight into the stored row, so routing never ran on this pipeline and
  // nothing registered the fetch executor.
  db.SetLinkField(id, "current_phase", "fetch:direct_access:fetch");
  EXPECT_THAT(p.API->Advance(id),
              ErrorText("executor not found for phase: fetch:direct_access:fetch"));
}

TEST_F(RoutePhase, RoutesByNormalisedHostWithCatchAll) {
  db.AddRoute("host-a", "direct_access");
  // The link's host normalises to "host-a:8443", which keeps its port and so differs from the
  // exact "host-a" route. The "*" route and its configuration are chosen, and retries 3 reads back
  // as 3.0.
  db.AddRoute("*", "direct_access", R"({"retries":3})");
  std::string id = db.AddLink("http://WWW.Host-A:8443/x");

  auto r = p.API->Advance(id);
  ASSERT_THAT(r, IsOk());
  const Link& l = asLink(*r);
  EXPECT_EQ(l.Status, "processing");
  EXPECT_EQ(l.CurrentPhase.value_or(""), "fetch:direct_access:fetch");
  EXPECT_EQ(l.GetCompletedPhases(), kStartOrder);
  ASSERT_TRUE(l.PhaseResults);
  EXPECT_EQ(*l.PhaseResults, (Json{{"fetcher", "direct_access"},
                                   {"fetcher_config", {{"retries", 3.0}}},
                                   {"domain", "host-a:8443"},
                                   {"phases", {"fetch:direct_access:fetch"}}}));
  // Routing appended the fetcher's phase to the order, with no dependencies.
  EXPECT_EQ(p.Orchestrator->Order(), kDirectOrder);
  EXPECT_TRUE(p.Orchestrator->Phase("fetch:direct_access:fetch")->Dependencies.empty());

  // An exact route without configuration gives null; a URL without "//" is looked up as "".
  std::string exact = db.AddLink("http://host-a/");
  ASSERT_THAT(p.API->Advance(exact), IsOk());
  EXPECT_EQ(load(exact).PhaseResults->at("fetcher_config"), Json());
  EXPECT_EQ(load(exact).PhaseResults->at("domain"), "host-a");
  std::string bare = db.AddLink("example.com/page");
  ASSERT_THAT(p.API->Advance(bare), IsOk());
  // Without "//" the host is "", and since no route has the empty domain, the catch-all routes
  // this link.
  EXPECT_EQ(load(bare).PhaseResults->at("domain"), "");
}

TEST_F(RoutePhase, EveryLinkAndEveryRerunRoutes) {
  db.AddRoute("*", "direct_access");
  for (int i = 0; i < 3; ++i) {
    std::string id = db.AddLink("http://site" + std::to_string(i) + ".example/");
    auto r = p.API->Advance(id);
    ASSERT_THAT(r, IsOk()) << "link " << i;
    EXPECT_EQ(asLink(*r).CurrentPhase.value_or(""), "fetch:direct_access:fetch");
    // Rerun repeats the last completed phase, route_fetcher, so that phase appears twice while the
    // current phase stays on the fetch.
    auto again = p.API->Rerun(id);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(asLink(*again).GetCompletedPhases(),
              (std::vector<std::string>{"route_fetcher", "route_fetcher"}));
    EXPECT_FALSE(asLink(*again).ErrorMessage);
  }
  // Routing three links to the same fetcher adds its phase only once, so the order still has two
  // entries.
  EXPECT_EQ(p.Orchestrator->Order(), kDirectOrder);
}

TEST(RoutePhaseFailures, LeaveThePipelineAsItWas) {
  struct Case {
    std::string routeDomain, routeFetcher;  // "" domain: no route at all; "-" fetcher: none chosen
    std::string url, error;
  } cases[] = {
      {"", "", "http://nowhere.example/", "sql: no rows in result set"},
      {"*", "youtube_downloader", "http://x.example/", "fetcher not found: youtube_downloader"},
      {"*", "-", "http://x.example/", "fetcher not found: "},
      {"*", "direct_access", "http://x.example/a\tb",
       "parse \"http://x.example/a\\tb\": invalid control character in URL"},
      {"*", "direct_access", "http://x.example/%zz",
       "parse \"http://x.example/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing_util::PipelineDB db;
    // A "-" fetcher becomes an empty name, which is why the error ends after "fetcher not found:
    // ".
    if (!c.routeDomain.empty()) db.AddRoute(c.routeDomain, c.routeFetcher == "-" ? "" : c.routeFetcher);
    auto orch = processor::New(links::host::New(*db.app));
    auto execs = processor::NewExecutorRegistry();
    RegisterRouteFetcherPhase(*orch, *execs, *db.app);
    ASSERT_THAT(orch->SetOrder(kStartOrder), IsOk());

    Link l;
    l.ID = "abcdefghijklmno";
    l.InitialURL = c.url;
    // Calls the executor directly on an unsaved link, so the failure is seen without the API
    // marking or saving anything.
    auto result = execs->Get("route_fetcher")->Execute(l);
    EXPECT_THAT(result.Error, ErrorText(c.error));
    // Whatever the failure (no route, an unknown or empty fetcher, or a URL that does not parse),
    // the order, the phase table and the registry stay as they were.
    EXPECT_EQ(orch->Order(), kStartOrder);
    EXPECT_FALSE(orch->Phase("fetch:direct_access:fetch"));
    EXPECT_EQ(execs->Get("fetch:direct_access:fetch"), nullptr);
  }
}

TEST_F(RoutePhase, FailureMarksTheLink) {
  std::string id = db.AddLink("http://nowhere.example/");
  // No route exists at all, so routing fails with the store's no-rows error.
  EXPECT_THAT(p.API->Advance(id), ErrorText("sql: no rows in result set"));
  Link l = load(id);
  EXPECT_EQ(l.Status, "failed");
  EXPECT_EQ(l.ErrorMessage.value_or(""), "sql: no rows in result set");
  // The link stays on route_fetcher, so the next advance tries routing again.
  EXPECT_EQ(l.CurrentPhase.value_or(""), "route_fetcher");
  EXPECT_EQ(p.Orchestrator->Order(), kStartOrder);

  // Once a catch-all route exists, the same link routes; its message stays.
  db.AddRoute("*", "direct_access");
  auto r = p.API->Advance(id);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(asLink(*r).Status, "processing");
  // A later success does not clear the earlier message.
  EXPECT_EQ(asLink(*r).ErrorMessage.value_or(""), "sql: no rows in result set");
}

TEST(RoutePhaseRecord, RefusesRecordsThatAreNotLinks) {
  testing_util::PipelineDB db;
  auto orch = processor::New(links::host::New(*db.app));
  auto execs = processor::NewExecutorRegistry();
  RegisterRouteFetcherPhase(*orch, *execs, *db.app);
  testing_util::NotALink record;
  // The route executor rejects a record that is not a Link with this error instead of routing it.
  EXPECT_THAT(execs->Get("route_fetcher")->Execute(record).Error,
              ErrorText("route_fetcher: record other is not a link"));
}

TEST_F(RoutePhase, FullWalkStoresThePage) {
  OriginServer origin([](const OriginServer::Request& r) {
    if (r.target == "/missing") return OriginServer::Reply(404, "no");
    return OriginServer::Reply(200, "<html>page</html>");
  });
  db.AddRoute("*", "direct_access");
  std::string id = db.AddLink(origin.URL("/page"));

  // The first advance routes the link; the second runs the fetch and completes it.
  ASSERT_THAT(p.API->Advance(id), IsOk());
  auto done = p.API->Advance(id);
  ASSERT_THAT(done, IsOk());
  const Link& l = asLink(*done);
  EXPECT_EQ(l.Status, "completed");
  EXPECT_FALSE(l.CurrentPhase);
  EXPECT_EQ(l.GetCompletedPhases(), kDirectOrder);
  // primary_id, file_ids and file_count describe the single stored file. The count reads back as
  // the float 1.0.
  std::string fileId = l.PhaseResults->at("primary_id");
  EXPECT_EQ(l.PhaseResults->at("file_ids"), Json::array({fileId}));
  EXPECT_EQ(l.PhaseResults->at("file_count"), 1.0);

  auto files = fetched_file::host::Store(*db.app).GetByLink(id);
  ASSERT_THAT(files, IsOk());
  ASSERT_EQ(files->size(), 1u);
  // The stored file name is "page_", then ten lowercase letters or digits, then ".html".
  EXPECT_THAT((*files)[0].File, MatchesRegex("page_[a-z0-9]{10}\\.html"));
  // The path runs from the data directory's storage folder to the fetched-files collection's
  // folder, then to a folder named by the file record's id.
  std::ifstream in(db.app->DataDir() + "/storage/" + testing_util::kFetchedFilesId + "/" + fileId + "/" + (*files)[0].File);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "<html>page</html>");

  // Rerunning the fetch adds a second file; the link ends "processing" (three completions, two
  // phases), and the next advance starts over from the route phase.
  auto rerun = p.API->Rerun(id);
  ASSERT_THAT(rerun, IsOk());
  EXPECT_EQ(asLink(*rerun).Status, "processing");
  // The rerun stored a new file, and primary_id now names that file.
  EXPECT_NE(asLink(*rerun).PhaseResults->at("primary_id"), fileId);
  EXPECT_EQ(fetched_file::host::Store(*db.app).GetByLink(id)->size(), 2u);
  auto restart = p.API->Advance(id);
  ASSERT_THAT(restart, IsOk());
  // This advance runs route_fetcher again, which puts the link back on the fetch phase.
  EXPECT_EQ(asLink(*restart).CurrentPhase.value_or(""), "fetch:direct_access:fetch");

  // A failed fetch keeps its message after a later success.
  std::string bad = db.AddLink(origin.URL("/missing"));
  ASSERT_THAT(p.API->Advance(bad), IsOk());
  // The origin answers 404 for /missing, so the fetch fails and the link is marked failed on the
  // fetch phase.
  EXPECT_THAT(p.API->Advance(bad), ErrorText("direct fetch failed: unexpected status: 404"));
  EXPECT_EQ(load(bad).Status, "failed");
  EXPECT_EQ(load(bad).CurrentPhase.value_or(""), "fetch:direct_access:fetch");
  // Pointing the stored link at another path lets the next advance retry the fetch and succeed,
  // while the old message stays.
  db.SetLinkField(bad, "initial_url", origin.URL("/found"));
  auto recovered = p.API->Advance(bad);
  ASSERT_THAT(recovered, IsOk());
  EXPECT_EQ(asLink(*recovered).Status, "completed");
  EXPECT_EQ(asLink(*recovered).ErrorMessage.value_or(""), "direct fetch failed: unexpected status: 404");
}

TEST_F(RoutePhase, FetchOfADeletedLinkStoresNothing) {
  OriginServer origin([](const auto&) { return OriginServer::Reply(200, "page"); });
  db.AddRoute("*", "direct_access");
  std::string id = db.AddLink(origin.URL("/"));
  ASSERT_THAT(p.API->Advance(id), IsOk());
  // The executor sees the link object it was given; the store no longer has the link.
  Link ghost = load(id);
  auto rec = db.records().FindRecordById("links", id);
  ASSERT_THAT(rec, IsOk());
  // The row is deleted after ghost was loaded, so ghost still carries the id.
  ASSERT_THAT(db.records().DeleteRecord(*rec), IsOk());
  // A bare fetch executor over the fetched-file store, run outside the orchestrator.
  auto exec = fetcher::direct_access::makeFetchExecutor(fetched_file::host::New(*db.app));
  // Saving the file record fails on its relation to the deleted link, and that error is wrapped in
  // the fetch's own error text.
  EXPECT_THAT(exec->Execute(ghost).Error,
              ErrorText("direct fetch failed: saving file: link: Failed to find all relation "
                        "records with the provided ids."));
}


// Two pipelines over one store stand for two nodes: the phase table and order the route phase
// built on one are rebuilt on the other from what the link holds.
TEST_F(RoutePhase, ALinkRoutedOnOneNodeAdvancesOnAnother) {
  OriginServer origin([](const OriginServer::Request&) { return OriginServer::Reply(200, "<p>x</p>"); });
  db.AddRoute("*", "direct_access");
  std::string id = db.AddLink(origin.URL("/a"));
  ASSERT_THAT(p.API->Advance(id), IsOk());

  // A fresh Setup on the same app starts with only the route phase.
  Pipeline other = links::host::Setup(*db.app);
  EXPECT_EQ(other.Orchestrator->Order(), kStartOrder);
  // The link is already on the fetch phase, yet this node, which never routed it, completes it and
  // ends with the fetch phase in its order.
  auto done = other.API->Advance(id);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(asLink(*done).Status, "completed");
  EXPECT_EQ(asLink(*done).GetCompletedPhases(), kDirectOrder);
  EXPECT_EQ(other.Orchestrator->Order(), kDirectOrder);
  EXPECT_EQ(fetched_file::host::Store(*db.app).GetByLink(id)->size(), 1u);

  // A rerun of the fetch on a third node that never saw the link.
  Pipeline third = links::host::Setup(*db.app);
  // Rerun repeats the fetch, the last completed phase, and stores a second file.
  auto rerun = third.API->Rerun(id);
  ASSERT_THAT(rerun, IsOk());
  EXPECT_EQ(fetched_file::host::Store(*db.app).GetByLink(id)->size(), 2u);
}

}  // namespace
}  // namespace links::host

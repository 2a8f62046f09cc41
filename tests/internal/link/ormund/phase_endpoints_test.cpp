/*
 * Drives the phase HTTP routes through a router built over a temporary pipeline, using hand-built
 * requests, and captures the development logger's console output. Advance and rerun reply 200 with
 * the link's JSON, which a fields query can trim. Failures reply 400 with the error message, and
 * only POST on the exact paths is routed. When a cross-node lock is lost during a phase, the reply
 * is 503 and the stored link stays as it was saved before the phase ran.
 */
#include "internal/link/ormund/phase_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/link/ormund/phase_route_fetcher.h"
#include "internal/link/ormund/setup.h"
#include "internal/link/ormund/store.h"
#include "ormund/http/path.h"
#include "ormund/http/request_event.h"
#include "ormund/log/logger.h"
#include "tests/internal/link/ormund/pipeline_db.h"
#include "tests/testing/matchers.h"

namespace links::host {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
namespace http = ormund::http;

class PhaseEndpoints : public testing::Test {
 protected:
  // The logger has to exist before RegisterPhaseRoutes receives it, and Build has to succeed
  // before any Serve.
  void SetUp() override {
    ormund::log::Options o;
    o.dev = true;
    o.cleanupJob = false;
    // The callback and logged() both take mu, so console is never read while it is being appended
    // to.
    o.console = [this](std::string_view text) {
      std::lock_guard lock(mu);
      console += text;
    };
    logger = std::make_unique<ormund::log::Logger>(std::move(o));
    RegisterPhaseRoutes(router, *logger, pipeline.API);
    ASSERT_THAT(router.Build(), testing_util::IsOk());
  }

  struct Out {
    int status;
    std::string body;
  };
  Out serve(const std::string& method, const std::string& target) { return serve(router, method, target); }
  // Builds a request much as a server would. The target is split at the first '?' into raw path
  // and raw query, and the path is unescaped, falling back to the raw path if unescaping fails.
  // For example, "/x%41?fields=id" gives rawPath "/x%41", rawQuery "fields=id" and path "/xA".
  Out serve(http::Router& through, const std::string& method, const std::string& target) {
    http::Request r;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    auto p = http::PathUnescape(r.rawPath);
    r.path = p.ok() ? *p : r.rawPath;
    http::RequestEvent ev(std::move(r));
    through.Serve(ev);
    return {ev.Status(), ev.reply().body};
  }
  std::string logged() {
    (void)logger->Flush();
    std::lock_guard lock(mu);
    return console;
  }

  testing_util::PipelineDB db;
  // db is declared before pipeline, so the app already exists when Setup runs on it.
  Pipeline pipeline = links::host::Setup(*db.app);
  http::Router router;
  std::mutex mu;
  std::string console;
  std::unique_ptr<ormund::log::Logger> logger;
};

TEST_F(PhaseEndpoints, AdvanceAndRerunReplyWithTheLink) {
  db.AddRoute("*", "direct_access");
  std::string id = db.AddLink("http://example.com/<x>");
  // The URL holds angle brackets so the reply can show them escaped. One advance routes the link:
  // route_fetcher completes, the current phase becomes the direct-access fetch, and fetcher_config
  // is null because the "*" route has none.
  auto out = serve("POST", "/api/custom/links/" + id + "/phase/advance");
  EXPECT_EQ(out.status, 200);
  EXPECT_THAT(out.body, MatchesRegex(
      "\\{\"id\":\"" + id + "\",\"initial_url\":\"http://example.com/\\\\u003cx\\\\u003e\","
      "\"status\":\"processing\",\"current_phase\":\"fetch:direct_access:fetch\","
      "\"completed_phases\":\\[\"route_fetcher\"\\],\"phase_results\":\\{\"domain\":\"example.com\","
      "\"fetcher\":\"direct_access\",\"fetcher_config\":null,\"phases\":\\[\"fetch:direct_access:fetch\"\\]\\},"
      "\"error_message\":null,\"created\":\"[0-9-]+T[0-9:.]+Z\",\"updated\":\"[0-9-]+T[0-9:.]+Z\"\\}\n"));

  // The rerun repeats route_fetcher. The fields query trims the reply to id and status, in that
  // order.
  auto picked = serve("POST", "/api/custom/links/" + id + "/phase/rerun?fields=id,status");
  EXPECT_EQ(picked.status, 200);
  EXPECT_EQ(picked.body, "{\"id\":\"" + id + "\",\"status\":\"processing\"}\n");

  std::string log = logged();
  EXPECT_THAT(log, HasSubstr("DEBUG [PHASE] Advancing link " + id + "\n"));
  EXPECT_THAT(log, HasSubstr("DEBUG [PHASE] Advance success\n"));
  EXPECT_THAT(log, HasSubstr("DEBUG [PHASE] Rerunning last phase for link " + id + "\n"));
  EXPECT_THAT(log, HasSubstr("DEBUG [PHASE] Rerun success\n"));
}

TEST_F(PhaseEndpoints, FailuresAnswer400WithTheMessage) {
  // An unknown id fails while the link is loaded, so the 400 body holds only the store's no-rows
  // message and the fields query has no effect.
  auto missing = serve("POST", "/api/custom/links/nosuchlink/phase/advance?fields=id");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"message\":\"sql: no rows in result set\"}\n");
  EXPECT_THAT(logged(), HasSubstr("DEBUG [PHASE] Advancing link nosuchlink\n"
                                  "DEBUG [PHASE] Error: sql: no rows in result set\n"));

  std::string id = db.AddLink("http://example.com/");
  // A link that has never advanced has no completed phase for rerun to repeat.
  auto rerun = serve("POST", "/api/custom/links/" + id + "/phase/rerun");
  EXPECT_EQ(rerun.status, 400);
  EXPECT_EQ(rerun.body, "{\"message\":\"no completed phases to rerun\"}\n");

  // Routing: only POST reaches the handlers.
  EXPECT_EQ(serve("PUT", "/api/custom/links/" + id + "/phase/advance").status, 404);
  // A trailing slash, or a path with no id segment, does not match the route pattern.
  EXPECT_EQ(serve("POST", "/api/custom/links/" + id + "/phase/advance/").status, 404);
  EXPECT_EQ(serve("POST", "/api/custom/links/phase/advance").status, 404);
}

// A lock across nodes that reports itself lost as soon as it is taken (its session dropped).
class AlwaysLostLock : public processor::CrossNodeLock {
  // Lost() is true from the moment the lock is handed out.
  class Gone : public Held {
    bool Lost() const override { return true; }
  };

 public:
  // Ignores the key and the timeout and always acquires.
  ormund::Result<std::unique_ptr<Held>> Acquire(const std::string&, std::chrono::milliseconds) override {
    return std::unique_ptr<Held>(std::make_unique<Gone>());
  }
};

TEST_F(PhaseEndpoints, ALostLockAnswers503AndRecordsNothing) {
  // A second pipeline, built like the server's but with the lost lock passed in the API options,
  // served by its own router that shares the logger.
  auto orch = processor::New(links::host::New(*db.app));
  auto execs = processor::NewExecutorRegistry();
  RegisterRouteFetcherPhase(*orch, *execs, *db.app);
  ASSERT_THAT(orch->SetOrder({kRouteFetcherPhase}), testing_util::IsOk());
  processor::API::Options opts;
  opts.CrossNode = std::make_shared<AlwaysLostLock>();
  http::Router lost;
  RegisterPhaseRoutes(lost, *logger, processor::NewAPI(orch, execs, opts));
  ASSERT_THAT(lost.Build(), testing_util::IsOk());

  db.AddRoute("*", "direct_access");
  std::string id = db.AddLink("http://example.com/");
  auto out = serve(lost, "POST", "/api/custom/links/" + id + "/phase/advance");
  // The phase runs, but because the lock reports itself lost, its outcome is discarded and the
  // reply is 503 rather than 400.
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(out.body, "{\"message\":\"record " + id +
                          ": the lock held across processes was lost while the phase ran; its outcome "
                          "was not recorded\"}\n");
  auto link = db.records().FindRecordById("links", id);
  ASSERT_THAT(link, testing_util::IsOk());
  // completed_phases is still JSON null in the raw row, so the route phase's result was never
  // written.
  EXPECT_EQ(link->GetString("current_phase"), "route_fetcher") << "as saved before the phase ran";
  EXPECT_EQ(link->GetRaw("completed_phases"), "null");
}

}  // namespace
}  // namespace links::host

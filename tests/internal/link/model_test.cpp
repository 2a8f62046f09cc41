/*
 * Checks the JSON a link writes and the link's accessors. A fresh link writes null for every unset
 * optional field and the zero time for both timestamps. Set but empty values write [], {} or ""
 * instead, so empty stays distinct from unset. Phase results are written with keys sorted and
 * numbers in their shortest form, and the accessors give empty defaults without setting the
 * optionals behind them.
 */
#include "internal/link/model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ormund/util/json.h"

namespace links {
namespace {

TEST(LinkJSON, FreshLinkShowsNullsAndZeroTimes) {
  Link l;
  l.ID = "abc123def456ghi";
  l.InitialURL = "http://example.com/?a=<b>&c";
  EXPECT_EQ(l.MarshalJSON(),
            R"({"id":"abc123def456ghi","initial_url":"http://example.com/?a=\u003cb\u003e\u0026c",)"
            R"("status":"","current_phase":null,"completed_phases":null,"phase_results":null,)"
            R"("error_message":null,"created":"0001-01-01T00:00:00Z","updated":"0001-01-01T00:00:00Z"})");
}

TEST(LinkJSON, EmptyValuesDifferFromNone) {
  Link l;
  l.ID = "x";
  l.Status = "failed";
  l.CurrentPhase = "route_fetcher";
  l.CompletedPhases.emplace();
  l.PhaseResults = processor::Json::object();
  l.SetErrorMessage("");
  // 1763991691100 ms is 100 ms past a whole second and is written with the fraction ".1". The
  // Updated value below has no remainder and is written with no fraction at all.
  l.Created = ormund::Time::FromUnixMillis(1763991691100);  // 2025-11-24T13:41:31.1Z
  l.Updated = ormund::Time::FromUnixMillis(1763991691000);
  EXPECT_EQ(l.MarshalJSON(),
            R"({"id":"x","initial_url":"","status":"failed","current_phase":"route_fetcher",)"
            R"("completed_phases":[],"phase_results":{},"error_message":"",)"
            R"("created":"2025-11-24T13:41:31.1Z","updated":"2025-11-24T13:41:31Z"})");
}

TEST(LinkJSON, PhaseResultsSortedWithShortestNumbers) {
  Link l;
  auto parsed = ormund::json::Parse(
      R"({"z":1,"a":{"y":[1e21,1e-7,0.5],"b":null},"fetcher":"direct_access","n":-0.0})");
  ASSERT_TRUE(parsed.ok());
  l.SetPhaseResults(*parsed);
  auto json = l.MarshalJSON();
  // Keys are sorted at every depth: "a", "fetcher", "n", "z" outside and "b" before "y" inside.
  // 1e21 is written 1e+21, 1e-7 stays 1e-7, and -0.0 becomes -0.
  EXPECT_NE(json.find(R"("phase_results":{"a":{"b":null,"y":[1e+21,1e-7,0.5]},"fetcher":"direct_access","n":-0,"z":1})"),
            std::string::npos)
      << json;
}

TEST(LinkRecord, Accessors) {
  Link l;
  EXPECT_TRUE(l.GetCompletedPhases().empty());
  EXPECT_FALSE(l.CompletedPhases.has_value());
  EXPECT_EQ(l.PhaseResultsOrEmpty(), processor::Json::object());
  EXPECT_FALSE(l.PhaseResults.has_value());
  l.AddCompletedPhase("route_fetcher");
  // Adding the same phase twice keeps both entries.
  l.AddCompletedPhase("route_fetcher");
  EXPECT_EQ(l.GetCompletedPhases(), (std::vector<std::string>{"route_fetcher", "route_fetcher"}));
  l.SetCurrentPhase(std::optional<std::string>("p"));
  EXPECT_EQ(l.GetCurrentPhase().value_or(""), "p");
  l.SetCurrentPhase(std::nullopt);
  EXPECT_FALSE(l.GetCurrentPhase().has_value());
  // An empty message still counts as set, unlike a link that has no message.
  l.SetErrorMessage("");
  ASSERT_TRUE(l.GetErrorMessage().has_value());
  EXPECT_EQ(*l.GetErrorMessage(), "");
}

}  // namespace
}  // namespace links

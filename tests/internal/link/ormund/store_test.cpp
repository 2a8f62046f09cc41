/*
 * Exercises the links Store against a real bootstrapped app from PipelineDB. Records are created
 * through the raw record API, loaded into a Link with Store::Get, changed through Link's fields
 * and setters, and written back with Store::Save. Each test then checks both the reloaded Link and
 * the raw field text in the database. Together they pin down how optional fields map to null or
 * empty text, how JSON results are ordered and escaped, how malformed stored JSON loads, when an
 * error message survives, and what happens on missing records or a refused save.
 */
#include "internal/link/ormund/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ormund/util/json.h"
#include "tests/internal/link/ormund/pipeline_db.h"
#include "tests/testing/matchers.h"

namespace links::host {
namespace {

using testing::MatchesRegex;
using testing_util::ErrorText;
using testing_util::IsOk;

// db is declared before store, so the App that store is built over already exists when store is
// constructed.
class LinkStore : public testing::Test {
 protected:
  testing_util::PipelineDB db;
  Store store{*db.app};

  // Get yields a holder of a base record; the Link is copied out. On failure a default Link is
  // returned, so the test goes on and the EXPECT reports the cause.
  Link load(const std::string& id) {
    auto r = store.Get(id);
    EXPECT_THAT(r, IsOk());
    if (!r.ok()) return Link();
    return *dynamic_cast<Link*>(r->get());
  }
  // Bypasses Store to show the field text exactly as it was written to the database.
  std::string raw(const std::string& id, const std::string& field) {
    auto r = db.records().FindRecordById("links", id);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? r->GetRaw(field) : "";
  }
};

TEST_F(LinkStore, UserMadeLinkLoadsWithNothingSet) {
  std::string id = db.AddLink("http://example.com/a", "pending");
  Link l = load(id);
  EXPECT_EQ(l.ID, id);
  EXPECT_EQ(l.InitialURL, "http://example.com/a");
  EXPECT_EQ(l.Status, "pending");
  EXPECT_FALSE(l.CurrentPhase);
  EXPECT_FALSE(l.CompletedPhases);
  EXPECT_FALSE(l.PhaseResults);
  EXPECT_FALSE(l.ErrorMessage);
  EXPECT_FALSE(l.Created.IsZero());
  std::string json = l.MarshalJSON();
  // Created is written as a UTC timestamp with a literal Z and an optional fraction.
  EXPECT_THAT(json, MatchesRegex(".*\"created\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z\".*"));
  // Unset optionals serialize as JSON null, in this field order.
  EXPECT_THAT(json, testing::HasSubstr(R"("current_phase":null,"completed_phases":null,"phase_results":null,"error_message":null)"));

  // Saving it unchanged writes null for the lists and "" for the phase.
  ASSERT_THAT(store.Save(l), IsOk());
  // After a save of unset fields, the two JSON fields hold the text null while the phase text
  // field holds "".
  EXPECT_EQ(raw(id, "completed_phases"), "null");
  EXPECT_EQ(raw(id, "phase_results"), "null");
  EXPECT_EQ(raw(id, "current_phase"), "");
  EXPECT_FALSE(load(id).CompletedPhases);
}

TEST_F(LinkStore, RoundTripOfProcessingState) {
  std::string id = db.AddLink("http://example.com/");
  Link l = load(id);
  l.Status = "processing";
  l.CurrentPhase = "fetch:direct_access:fetch";
  l.AddCompletedPhase("route_fetcher");
  l.SetPhaseResults(processor::Json{{"file_count", 1}, {"b", "<&>"}, {"a", {{"z", 2}, {"y", nullptr}}}});
  ASSERT_THAT(store.Save(l), IsOk());
  EXPECT_EQ(raw(id, "completed_phases"), R"(["route_fetcher"])");
  EXPECT_EQ(raw(id, "phase_results"), R"({"a":{"y":null,"z":2},"b":"\u003c\u0026\u003e","file_count":1})");

  Link back = load(id);
  EXPECT_EQ(back.Status, "processing");
  EXPECT_EQ(back.CurrentPhase.value_or(""), "fetch:direct_access:fetch");
  EXPECT_EQ(back.GetCompletedPhases(), std::vector<std::string>{"route_fetcher"});
  ASSERT_TRUE(back.PhaseResults);
  // An integer 1 comes back as a float: numbers reloaded from stored JSON are not kept as
  // integers.
  EXPECT_TRUE(back.PhaseResults->at("file_count").is_number_float());
  EXPECT_EQ(ormund::json::Write(*back.PhaseResults), R"({"a":{"y":null,"z":2},"b":"\u003c\u0026\u003e","file_count":1})");

  // An empty list is kept as such.
  back.CompletedPhases.emplace();
  ASSERT_THAT(store.Save(back), IsOk());
  auto again = load(id);
  ASSERT_TRUE(again.CompletedPhases);
  EXPECT_TRUE(again.CompletedPhases->empty());
}

// Only a JSON array of strings for completed_phases and a JSON object for phase_results load as
// present. Null, unparsable text, arrays of numbers, mixed arrays, objects, scalars and "" all
// load as none. GetCompletedPhases is empty in every case, including "[]".
TEST_F(LinkStore, StoredGarbageLoadsAsNone) {
  std::string id = db.AddLink("http://example.com/");
  struct Case {
    std::string completed, results;
    bool phasesPresent, resultsPresent;
  } cases[] = {
      {"null", "null", false, false},
      {"not json", "not json", false, false},
      {"[1,2]", "[1,2]", false, false},
      {R"({"a":1})", R"("text")", false, false},
      {R"(["a",3])", "7", false, false},
      {"[]", "{}", true, true},
      {"", "", false, false},
  };
  // The same record is overwritten for each case, so no case depends on the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completed + " / " + c.results);
    db.SetLinkField(id, "completed_phases", c.completed);
    db.SetLinkField(id, "phase_results", c.results);
    Link l = load(id);
    EXPECT_EQ(l.CompletedPhases.has_value(), c.phasesPresent);
    EXPECT_EQ(l.PhaseResults.has_value(), c.resultsPresent);
    EXPECT_TRUE(l.GetCompletedPhases().size() == 0);
  }
}

TEST_F(LinkStore, ErrorMessageIsKeptUntilReplaced) {
  std::string id = db.AddLink("http://example.com/");
  Link l = load(id);
  l.Status = "failed";
  l.SetErrorMessage("direct fetch failed: unexpected status: 404");
  ASSERT_THAT(store.Save(l), IsOk());

  Link next = load(id);
  EXPECT_EQ(next.ErrorMessage.value_or(""), "direct fetch failed: unexpected status: 404");
  // An unset ErrorMessage means the save leaves the stored message alone; it does not clear it.
  next.ErrorMessage.reset();  // none: the stored message stays
  next.Status = "completed";
  ASSERT_THAT(store.Save(next), IsOk());
  EXPECT_EQ(load(id).ErrorMessage.value_or(""), "direct fetch failed: unexpected status: 404");

  Link cleared = load(id);
  cleared.SetErrorMessage("");  // present but empty: stored as "", read back as none
  ASSERT_THAT(store.Save(cleared), IsOk());
  EXPECT_FALSE(load(id).ErrorMessage);
}

TEST_F(LinkStore, MissingRecords) {
  // An empty id gives the same not-found error as an unknown one.
  EXPECT_THAT(store.Get("nosuchid0000000"), ErrorText("sql: no rows in result set"));
  EXPECT_THAT(store.Get(""), ErrorText("sql: no rows in result set"));

  // A link deleted between load and save is written anew under its id.
  std::string id = db.AddLink("http://example.com/");
  Link l = load(id);
  auto r = db.records().FindRecordById("links", id);
  ASSERT_THAT(r, IsOk());
  // The record is deleted behind the loaded Link's back; Save then recreates it under the same id.
  ASSERT_THAT(db.records().DeleteRecord(*r), IsOk());
  l.Status = "processing";
  ASSERT_THAT(store.Save(l), IsOk());
  EXPECT_EQ(load(id).Status, "processing");
}

TEST_F(LinkStore, RefusedSaveChangesNothing) {
  std::string id = db.AddLink("http://example.com/");
  Link l = load(id);
  l.Status = "processing";
  // 5001 characters fail validation. The reload shows neither the status nor the message was
  // written, so a refused save changes no field.
  l.SetErrorMessage(std::string(5001, 'e'));
  EXPECT_THAT(store.Save(l), ErrorText("error_message: Must be less than 5000 character(s)."));
  Link back = load(id);
  EXPECT_EQ(back.Status, "");
  EXPECT_FALSE(back.ErrorMessage);

  // 5000 characters are accepted, so that is the largest message that saves.
  l.SetErrorMessage(std::string(5000, 'e'));
  EXPECT_THAT(store.Save(l), IsOk());
}

TEST(LinkStoreWithoutCollection, ReportsNoRows) {
  // Without the collections, both Get and Save report the no-rows error rather than a
  // missing-collection error.
  testing_util::PipelineDB db(/*withCollections=*/false);
  Store store(*db.app);
  EXPECT_THAT(store.Get("abc"), ErrorText("sql: no rows in result set"));
  Link l;
  l.ID = "abcdefghijklmno";
  EXPECT_THAT(store.Save(l), ErrorText("sql: no rows in result set"));
}

}  // namespace
}  // namespace links::host

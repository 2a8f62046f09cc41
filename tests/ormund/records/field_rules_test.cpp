/*
 * Checks how store records validate and keep their field values, with each test run once per
 * database engine through the parameterised FieldRulesTest. SetUp runs the fixture's up(1, 13),
 * which must succeed before the links and fetched_files records used below can be made, and
 * newLink gives each case a fresh unsaved links record. Saves go through the store and are judged
 * by the error text, the per-field ValidationErrors and the values read back. JSON text
 * normalisation, list conversion and the URL check are tested directly from tables of cases.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "ormund/records/field_types.h"
#include "tests/ormund/records/fixture.h"

namespace ormund::records::testing {
namespace {

using testing_util::ErrorText;
using testing_util::IsOk;

class FieldRulesTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Stops when the base fixture skipped this engine or already failed, so up never runs without
    // a usable store.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(up(1, 13), IsOk());
  }
  // Uses EXPECT_THAT rather than ASSERT_THAT because gtest's ASSERT macros return from the
  // function and need a void return type.
  Record newLink() {
    auto r = store_->NewRecord("links");
    EXPECT_THAT(r, IsOk());
    return std::move(*r);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, FieldRulesTest, testing_util::kBothEngines, testing_util::EngineName);

// A connection whose database has gone away: every statement fails as a lost connection does.
class GoneConn final : public db::Conn {
 public:
  Result<db::Stmt> Prepare(std::string_view) override { return db::ErrConnectionLost; }
  Error ExecScript(std::string_view) override { return db::ErrConnectionLost; }
  int64_t Changes() const override { return 0; }
  int64_t LastInsertRowid() const override { return 0; }
  // Claims an open transaction and makes begin, commit and rollback do nothing. Any path into the
  // database therefore ends at Prepare or ExecScript, both of which return ErrConnectionLost.
  bool InTransaction() const override { return true; }
  db::Engine engine() const override { return db::Engine::Sqlite; }

 private:
  Error begin() override { return Error(); }
  Error commit() override { return Error(); }
  void rollback() override {}
};

// The checks that look records up (a relation's targets, a chosen id's uniqueness) must not
// report a database they cannot reach as a missing or taken record: the save fails with the lost
// connection (answered 503), not with a field error (400).
TEST_P(FieldRulesTest, ALookupThatCannotReachTheDatabaseIsNotAFieldError) {
  auto r = store_->NewRecord("fetched_files");
  ASSERT_THAT(r, IsOk());
  r->SetText("id", "chosenid1234567");
  r->SetText("link", "abcdefghijklmno");
  GoneConn gone;
  // link needs the relation's target looked up, and id needs a uniqueness check for the chosen
  // value, so both reach the connection.
  for (const char* field : {"link", "id"}) {
    SCOPED_TRACE(field);
    db::Conn& conn = gone;
    // lookupErr starts empty; validating against the failing connection must leave the
    // lost-connection error there, and the field's own verdict is ignored.
    ValidationContext ctx{*store_, conn, *r, false, Error()};
    const Field* f = r->collection().FieldByName(field);
    ASSERT_NE(f, nullptr);
    (void)f->Validate(ctx, *r->Get(field));
    EXPECT_TRUE(Is(ctx.lookupErr, db::ErrConnectionLost)) << ctx.lookupErr.Text();
  }
}

TEST_P(FieldRulesTest, SaveChecksOfLinks) {
  std::string s5000(5000, 'x'), s5001(5001, 'x'), two5000;
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; i++) s += open;
    for (int i = 0; i < depth; i++) s += close;
    return s;
  };
  // Two bytes per character makes 10000 bytes but only 5000 characters, which must pass because
  // the length limit counts characters.
  for (int i = 0; i < 5000; i++) two5000 += "\xc3\xa9";  // 5000 two-byte characters
  struct Case {
    const char* name;
    const char* field;
    std::string value;
    const char* error;  // "" when the save passes
  } cases[] = {
      {"status done", "status", "done", "status: Invalid value done."},
      {"status capital", "status", "Pending", "status: Invalid value Pending."},
      {"status empty", "status", "", ""},
      {"status from a list keeps the last", "status", R"(["pending","failed"])", ""},
      {"text 5000", "error_message", s5000, ""},
      {"text 5001", "current_phase", s5001, "current_phase: Must be less than 5000 character(s)."},
      {"characters not bytes", "error_message", two5000, ""},
      {"url ok", "initial_url", "https://example.com/a?b=c", ""},
      {"url without scheme", "initial_url", "example.com", ""},
      {"url star", "initial_url", "*", "initial_url: Must be a valid url."},
      {"url localhost", "initial_url", "localhost", "initial_url: Must be a valid url."},
      {"url short", "initial_url", "ab", "initial_url: Must be a valid url."},
      {"url with space", "initial_url", "https://a.com/x y", "initial_url: Must be a valid url."},
      {"url leading dot", "initial_url", ".example.com", "initial_url: Must be a valid url."},
      {"json invalid after quoting", "phase_results", "a\vb", "phase_results: Must be a valid json value."},
      {"json object", "phase_results", R"({"a":1})", ""},
      {"json 100 deep", "phase_results", nested(100, "[", "]"), ""},
      {"json 101 deep", "phase_results", nested(101, "[", "]"),
       "phase_results: JSON must not nest arrays and objects more than 100 levels deep."},
      {"json 101 deep objects", "completed_phases", "{\"a\":" + nested(100, "[", "]") + "}",
       "completed_phases: JSON must not nest arrays and objects more than 100 levels deep."},
      {"brackets inside strings do not count", "phase_results", "[\"" + std::string(200, '[') + "\\\"\"]", ""},
  };
  // Each case starts from a fresh links record, so one case's value never affects another's. The
  // depth cases show that the limit of 100 counts arrays and objects together and ignores brackets
  // inside strings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = newLink();
    r.SetText(c.field, c.value);
    Error err = store_->SaveRecord(r);
    // A non-empty expected error means the save must fail with that text, list it under that field
    // in ValidationErrors, and leave the record unsaved.
    if (*c.error) {
      EXPECT_THAT(err, ErrorText(c.error));
      auto* v = As<ValidationErrors>(err);
      ASSERT_NE(v, nullptr);
      EXPECT_TRUE(v->fields.count(c.field));
      EXPECT_TRUE(r.IsNew()) << "a refused save writes nothing";
    } else {
      EXPECT_THAT(err, IsOk());
    }
  }
  // Two bad fields give one error whose messages are joined with a semicolon, initial_url before
  // status although status was set first. The structured entry for status keeps its code and the
  // rejected value as a parameter.
  Record multi = newLink();
  multi.SetText("status", "done");
  multi.SetText("initial_url", "*");
  Error err = store_->SaveRecord(multi);
  EXPECT_THAT(err, ErrorText("initial_url: Must be a valid url; status: Invalid value done."));
  auto* v = As<ValidationErrors>(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->fields.at("status").code, "validation_invalid_value");
  EXPECT_EQ(std::get<std::string>(v->fields.at("status").params.at("value")), "done");
}

TEST_P(FieldRulesTest, JsonTextNormalisation) {
  struct Case {
    const char* name;
    std::string in;
    std::string stored;
  } cases[] = {
      {"empty", "", R"("")"},
      {"null", "null", "null"},
      {"true", "true", "true"},
      {"array", R"(["route_fetcher"])", R"(["route_fetcher"])"},
      {"object kept byte for byte", R"({"b":1,  "a":2})", R"({"b":1,  "a":2})"},
      {"plain text", "abc", R"("abc")"},
      {"leading space", " [1]", R"(" [1]")"},
      {"invalid json starting like json", "[1,", R"("[1,")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"controls", "a\nb\x01", "\"a\\nb\\x01\""},
      {"non-ascii printable kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"invalid utf-8", "a\xff", "\"a\\xff\""},
      {"no-break space", "a\xc2\xa0", "\"a\\u00a0\""},
      {"NULL bytes", std::string("x\0y", 3), "\"x\\x00y\""},
  };
  // Valid JSON is kept byte for byte. Anything else, including text with a leading space or an
  // unfinished array, is stored as a JSON string with quotes, backslashes, controls, invalid bytes
  // and the no-break space escaped; other printable non-ASCII text stays as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeJSONText(c.in), c.stored);
  }
}

TEST_P(FieldRulesTest, JsonFieldsStoreAndReadBack) {
  Record r = newLink();
  r.SetText("initial_url", "https://example.com");
  ASSERT_THAT(store_->SaveRecord(r), IsOk());
  auto got = store_->FindRecordById("links", r.Id());
  ASSERT_THAT(got, IsOk());
  // An unset JSON field reads back as empty raw text yet appears as null in the record's JSON,
  // while an unset text field appears as an empty string.
  EXPECT_EQ(got->GetRaw("completed_phases"), "");
  EXPECT_EQ(got->GetString("status"), "");
  std::string js = got->ToJSON();
  EXPECT_NE(js.find(R"("completed_phases":null)"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("current_phase":"")"), std::string::npos) << js;
  // Position 1 is just after the opening brace, so collectionId and collectionName come first and
  // completed_phases follows them directly.
  EXPECT_EQ(js.find(R"("collectionId":"hxc_449060851","collectionName":"links","completed_phases")"), 1u) << js;

  got->SetText("completed_phases", "null");
  got->SetText("phase_results", "1.0");
  ASSERT_THAT(store_->SaveRecord(*got), IsOk());
  auto again = store_->FindRecordById("links", r.Id());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->GetRaw("completed_phases"), "null") << "the text null, not SQL NULL";
  // SQLite's numeric affinity of JSON columns keeps a whole number in its shortest form;
  // PostgreSQL keeps the JSON text as written.
  EXPECT_EQ(again->GetRaw("phase_results"), postgres() ? "1.0" : "1");

  // Size limit: the limit itself passes, one byte more fails.
  std::string big = "\"" + std::string(5242880 - 2, 'a') + "\"";
  // A JSON string of 5242878 characters plus its two quotes is exactly 5242880 bytes and passes;
  // one more character makes 5242881 bytes and is refused.
  again->SetText("phase_results", big);
  EXPECT_THAT(store_->SaveRecord(*again), IsOk());
  again->SetText("phase_results", "\"" + std::string(5242880 - 1, 'a') + "\"");
  EXPECT_THAT(store_->SaveRecord(*again),
              ErrorText("phase_results: The maximum allowed JSON size is 5242880 bytes."));
}

TEST_P(FieldRulesTest, PrimaryKeyRules) {
  Record first = newLink();
  first.SetText("id", "abcdefghij12345");
  ASSERT_THAT(store_->SaveRecord(first), IsOk());
  struct Case {
    const char* name;
    const char* id;
    const char* error;
  } cases[] = {
      {"14 characters", "abcdefghij1234", "id: Must be at least 15 character(s)."},
      {"16 characters", "abcdefghij123456", "id: Must be less than 15 character(s)."},
      {"upper case", "Abcdefghij12346", "id: Invalid value format."},
      {"slash", "abcdefghij/2345", "id: The record primary key contains forbidden characters.."},
      {"duplicate", "abcdefghij12345", "id: The record primary key is invalid or already exists.."},
      {"duplicate ignoring case", "ABCDEFGHIJ12345", "id: The record primary key is invalid or already exists.."},
  };
  // Each id breaks one rule: the 15-character length from either side, the lowercase pattern, the
  // forbidden slash, or uniqueness. The upper-case copy of the saved id is reported as already
  // existing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = newLink();
    r.SetText("id", c.id);
    EXPECT_THAT(store_->SaveRecord(r), ErrorText(c.error));
  }
  // With no id set, saving generates one of 15 lowercase letters and digits; once saved, the id
  // cannot be changed.
  Record generated = newLink();
  ASSERT_THAT(store_->SaveRecord(generated), IsOk());
  EXPECT_EQ(generated.Id().size(), 15u);
  EXPECT_EQ(generated.Id().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  generated.SetText("id", "zzzzzzzzzzzzzzz");
  EXPECT_THAT(store_->SaveRecord(generated), ErrorText("id: The record primary key cannot be changed.."));
}

TEST_P(FieldRulesTest, AutodatesAreStampedNotWritten) {
  Record r = newLink();
  // A value written into created is ignored. The save stamps its own time in the 24-character
  // form, and a later save leaves created alone but moves updated, after a pause of a few
  // milliseconds so the stamps differ.
  r.SetText("created", "2000-01-01 00:00:00.000Z");
  ASSERT_THAT(store_->SaveRecord(r), IsOk());
  Time created = r.GetDateTime("created");
  EXPECT_FALSE(created.IsZero());
  EXPECT_NE(r.GetString("created"), "2000-01-01 00:00:00.000Z");
  EXPECT_EQ(r.GetString("created").size(), 24u);
  std::string firstUpdated = r.GetString("updated");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  r.SetText("status", "processing");
  ASSERT_THAT(store_->SaveRecord(r), IsOk());
  EXPECT_EQ(r.GetDateTime("created"), created);
  EXPECT_NE(r.GetString("updated"), firstUpdated);
}

TEST_P(FieldRulesTest, ValueAsListOfTexts) {
  struct Case {
    const char* name;
    nlohmann::json in;
    std::vector<std::string> out;
  } cases[] = {
      {"text", "pending", {"pending"}},
      {"json list text", R"(["a","b","a",""])", {"a", "b"}},
      {"bracket but not a list of texts", "[1,2]", {"[1,2]"}},
      {"list", nlohmann::json::array({"x", "", "y", "x"}), {"x", "y"}},
      {"null", nullptr, {}},
      {"empty", "", {}},
  };
  // Text becomes a one-item list. A JSON list of texts is unpacked with empty items and repeats
  // dropped, keeping first-seen order. A bracketed value that is not a list of texts stays one
  // item, and null and empty text give an empty list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueAsList(c.in), c.out);
  }
}

TEST_P(FieldRulesTest, UrlRule) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/path?q=1#frag", true}, {"http://127.0.0.1:8080/x", true},
      {"ftp://user:pw@host.example.org", true},   {"https://[::1]:80/", true},
      {"example.com", true},                        {"host-a.example.co.uk.", true},
      {"https://ex%zzample.com", false},            {"localhost", false},
      {"*", false},                                 {"ab", false},
      {"https://exa mple.com", false},              {"https://.example.com", false},
      {"javascript:alert(1)", false},               {"https://example.com:99999999", false},
      {"http://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95", true},
  };
  // Accepted are a missing scheme, IPv4 and bracketed IPv6 hosts, credentials, ports, a trailing
  // dot and non-ASCII host names. Refused are bad percent escapes, a single-label host, spaces, a
  // leading dot, a javascript: value and a port out of range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsURL(c.url), c.ok);
  }
}

}  // namespace
}  // namespace ormund::records::testing

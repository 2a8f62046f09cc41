// The filter, sort and rule language through the records API: which records a filter selects.
#include <algorithm>
#include <cctype>

#include "ormund/filter/filter.h"
#include "ormund/query/dialect/dialect.h"
#include "tests/ormund/apis/fixture.h"
#include "tests/testing/collections.h"

namespace ormund::apis::testing {
namespace {

// Percent-encodes everything but unreserved characters (a query value).
std::string Q(const std::string& s) {
  // Each byte outside letters, digits and -_.~ becomes %XY from its high and low nibble, e.g. a
  // space (0x20) gives %20 and an apostrophe (0x27) gives %27.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class RecordFilterTest : public EngineApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // Stops when the base setup skipped or failed, so no collection is created on a broken
    // fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // Two relations to links: refs holds up to five and main at most one; secret is a hidden text
    // field.
    Json fields = Json::array({idField(), field("text1", "title", "text", textOpts()),
        field("select1", "tags", "select", {{"maxSelect", 3}, {"values", {"a", "b", "c"}}}),
        field("relation1", "refs", "relation",
              {{"collectionId", testing_util::kLinksId}, {"maxSelect", 5}, {"minSelect", 0}, {"cascadeDelete", false}}),
        field("relation2", "main", "relation",
              {{"collectionId", testing_util::kLinksId}, {"maxSelect", 1}, {"minSelect", 0}, {"cascadeDelete", false}}),
        field("json1", "data", "json", {{"maxSize", 0}}), field("number1", "n", "number", Json::object()),
        field("text2", "secret", "text", {{"hidden", true}, {"min", 0}, {"max", 0}, {"pattern", ""},
                                          {"autogeneratePattern", ""}, {"primaryKey", false}})});
    Json def = {{"name", "items"}, {"type", "base"}, {"fields", autodates(fields)}, {"listRule", ""},
                {"viewRule", ""}, {"createRule", ""}, {"updateRule", ""}, {"deleteRule", ""}};
    ASSERT_THAT(createCollection(def), testing_util::IsOk());
    // Three links with the statuses the relation filters test: completed, failed and empty.
    l1_ = link("completed");
    l2_ = link("failed");
    l3_ = link("");
    // Four items covering lists, relations, JSON shapes and a negative number; three has no tags,
    // refs or main, and its data is JSON null.
    item("one", {"a", "b"}, {l1_, l2_}, l1_, R"({"k":1,"s":"x"})", 1, "s1");
    item("two", {"a"}, {l1_}, l2_, R"({"k":2})", 2, "s2");
    item("three", {}, {}, "", "null", 3, "");
    item("it's", {"c"}, {l3_}, l3_, R"([5])", -4.5, "");
  }

  std::string link(const std::string& status) {
    auto r = app_->Records().NewRecord("links");
    r->SetText("status", status);
    EXPECT_THAT(app_->Records().SaveRecord(*r), testing_util::IsOk());
    return r->Id();
  }
  void item(const std::string& title, std::vector<std::string> tags, std::vector<std::string> refs,
            const std::string& main, const std::string& data, double n, const std::string& secret) {
    auto r = app_->Records().NewRecord("items");
    r->SetText("title", title);
    r->Set("tags", Json(tags));
    r->Set("refs", Json(refs));
    r->SetText("main", main);
    r->SetText("data", data);
    r->Set("n", n);
    r->SetText("secret", secret);
    ASSERT_THAT(app_->Records().SaveRecord(*r), testing_util::IsOk());
  }

  // The titles a filter selects (sorted), or "status <n>" for a refused request.
  std::string titles(const std::string& filter, const std::string& token, const std::string& extra = "") {
    // Sorting by title makes the comma-joined result stable, e.g. it's,one,three,two for all four
    // items.
    auto r = Do("GET", "/api/collections/items/records?perPage=100&sort=title&filter=" +
                           Q(filter) + extra, "", token);
    if (r.status != 200) return "status " + std::to_string(r.status);
    std::vector<std::string> out;
    Json body = J(r);
    for (const auto& it : body["items"]) out.push_back(it["title"]);
    std::string s;
    for (const auto& t : out) s += (s.empty() ? "" : ",") + t;
    return s;
  }

  std::string l1_, l2_, l3_;
};

INSTANTIATE_TEST_SUITE_P(Engines, RecordFilterTest, testing_util::kBothEngines, testing_util::EngineName);

TEST_P(RecordFilterTest, SelectsRecords) {
  const std::string su = SuperuserToken();
  struct Case {
    const char* name;
    std::string filter;
    const char* want;
  } cases[] = {
      {"equality", "title = 'one'", "one"},
      {"escaped quote", R"(title = 'it\'s')", "it's"},
      {"double quotes", R"(title = "two")", "two"},
      {"not equal", "title != 'one'", "it's,three,two"},
      {"empty equals null", "main = ''", "three"},
      {"null literal", "main != null", "it's,one,two"},
      {"numbers", "n > 1 && n <= 3", "three,two"},
      {"negative number", "n < -4", "it's"},
      {"like", "title ~ 'o'", "one,two"},
      {"like wildcard escaped", "title ~ '_'", ""},
      {"not like", "title !~ 'o'", "it's,three"},
      {"or with parentheses", "(title = 'one' || title = 'two') && n >= 2", "two"},
      {"precedence", "title = 'one' || title = 'two' && n >= 2", "one,two"},
      {"comment", "title = 'one' // the first\n || title = 'two'", "one,two"},
      {"multi all", "tags = 'a'", "two"},
      {"multi any", "tags ?= 'b'", "one"},
      {"multi any not", "tags ?!= 'a'", "it's,one,three"},
      {"multi each", "tags:each ~ 'a'", "two"},
      {"multi length", "tags:length = 2", "one"},
      {"single relation", "main.status = 'failed'", "two"},
      {"multi relation any", "refs.status ?= 'failed'", "one"},
      {"multi relation all", "refs.status = 'completed'", "two"},
      {"relation empty", "refs.status = ''", "it's,three"},
      {"collection exists", "@collection.items.n > 2 && n = 1", "one"},
      {"json path", "data.k = 2", "two"},
      {"json array index", "data.0 = 5", "it's"},
      {"json whole", "data = 'null'", "three"},
      {"collection join", "@collection.links.status = 'failed' && @collection.links.id = main", "two"},
      {"collection alias", "@collection.links:x.id = main && @collection.links:x.status = 'completed'", "one"},
      {"request method", "@request.method = 'GET' && title = 'one'", "one"},
      {"request query", "title = @request.query.want", "two"},
      {"request header", "@request.headers.x_custom = 'yes' && n = 3", "three"},
      {"auth id", "@request.auth.id != '' && title = 'one'", "one"},
      {"auth field", "@request.auth.email = 'admin@example.com' && n = 1", "one"},
      {"auth collection", "@request.auth.collectionName = '_superusers' && n = 1", "one"},
      {"macro now", "created < @now && created > @yesterday && n = 2", "two"},
      {"macro year", "@year > 2000 && n = 2", "two"},
      {"hidden field for superusers", "secret = 's2'", "two"},
      {"lower", "title:lower = 'ONE' || title:lower = 'one'", "one"},
      {"rowid", "@rowid > 0 && n = 1", "one"},
      {"injection stays a value", R"(title = 'x\' OR 1=1 --')", ""},
  };
  // Worked examples: precedence reads as one OR (two AND n >= 2) because && binds tighter, giving
  // one,two; multi all needs every tag to equal a, which only two meets, since three has no tags;
  // relation empty matches it's, whose link has an empty status, and three, which has no refs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // want=two and the X-Custom header feed the request query and header cases; the filter reaches
    // the header as x_custom.
    auto r = Do("GET", "/api/collections/items/records?perPage=100&sort=title&want=two&filter=" +
                           Q(c.filter), "", su, {"X-Custom: yes"});
    ASSERT_EQ(r.status, 200) << c.filter << " -> " << r.body;
    std::string got;
    Json body = J(r);
    for (const auto& it : body["items"]) got += (got.empty() ? "" : ",") + std::string(it["title"]);
    EXPECT_EQ(got, c.want) << c.filter;
  }
}

TEST_P(RecordFilterTest, RefusesBadInput) {
  const std::string su = SuperuserToken();
  const char* bad[] = {
      "title = ",     "title",           "(title = 'a'", "title = 'a' &&", "title == 'a'",
      "nope = 1",     "title.x = 1",     "tags:nope = 1", "title = {:x}",  "@collection.nothing.id = 1",
      "@request.x = 1", "title = 'a' ; DROP TABLE items", "title = \"unterminated",
      "main.nope = 1", "1a = 1",
  };
  for (const char* f : bad) {
    SCOPED_TRACE(f);
    // Every malformed filter, or one naming an unknown field, is refused with 400 instead of being
    // run.
    EXPECT_EQ(titles(f, su), "status 400");
  }
  // Limits: 3500 characters, 200 expressions.
  std::string longText = "title = '" + std::string(3500, 'x') + "'";
  // 3510 characters in all, over the limit.
  EXPECT_EQ(titles(longText, su), "status 400");
  std::string many;
  // 201 expressions joined by ||, one over the limit.
  for (int i = 0; i < 201; i++) many += (i ? " || " : "") + std::string("n = 1");
  EXPECT_EQ(titles(many, su), "status 400");
  // Dropping the last " || n = 1" leaves 200 expressions, which are accepted and select only one.
  many = many.substr(0, many.rfind(" || "));
  EXPECT_EQ(titles(many, su), "one");
  // Hidden fields are unknown to other clients.
  EXPECT_EQ(titles("secret = 's2'", ""), "status 400");
  // The table survived.
  EXPECT_EQ(titles("", su), "it's,one,three,two");
}

TEST_P(RecordFilterTest, Sorts) {
  const std::string su = SuperuserToken();
  auto order = [&](const std::string& sort) {
    auto r = Do("GET", "/api/collections/items/records?sort=" + Q(sort), "", su);
    if (r.status != 200) return "status " + std::to_string(r.status);
    std::string s;
    Json body = J(r);
    for (const auto& it : body["items"]) s += (s.empty() ? "" : ",") + std::string(it["title"]);
    return s;
  };
  // n sorts by number: it's (-4.5), then one, two and three.
  EXPECT_EQ(order("n"), "it's,one,two,three");
  EXPECT_EQ(order("-n"), "three,two,one,it's");
  EXPECT_EQ(order("+title"), "it's,one,three,two");
  // three has no main and comes first, then it's with an empty status, then completed before
  // failed.
  EXPECT_EQ(order("main.status,title"), "three,it's,one,two");
  // @rowid follows the insertion order from SetUp.
  EXPECT_EQ(order("@rowid"), "one,two,three,it's");
  EXPECT_EQ(order("-@rowid"), "it's,three,two,one");
  // A random order changes from request to request, so only the length of the joined titles is
  // compared.
  EXPECT_EQ(order("@random").size(), std::string("it's,one,two,three").size());
  EXPECT_EQ(order("tags"), "status 400");  // a list is no sort key
  // A 256-character name is refused.
  EXPECT_EQ(order(std::string(256, 'a')), "status 400");
}

TEST_P(RecordFilterTest, RulesAreFilters) {
  // The rules are written straight into the definitions table, then reloaded.
  ASSERT_THAT(app_->DataDB().Write([](db::Tx& tx) {
    // Written straight into the table, the rules take effect only after ReloadCollections.
    return tx.Exec("UPDATE _collections SET listRule = ?, viewRule = ?, createRule = ?, updateRule = ?, "
                   "deleteRule = ? WHERE name = 'items'",
                   {"n > 1", "n > 1", "n < 100",
                    "@request.body.title:isset = false || @request.body.title != 'blocked'",
                    "@request.query.ok = '1'"});
  }), testing_util::IsOk());
  ASSERT_THAT(app_->Records().ReloadCollections(), testing_util::IsOk());
  // The list rule n > 1 is combined with the filter, so an anonymous client sees two and three,
  // and n = 1 then matches nothing.
  EXPECT_EQ(titles("", ""), "three,two");
  EXPECT_EQ(titles("n = 1", ""), "");
  auto one = app_->Records().FindFirstRecordByFilter("items", "title = 'one'");
  ASSERT_TRUE(one.ok());
  const std::string url = "/api/collections/items/records/" + one->Id();
  // The view rule hides one (n = 1) from an anonymous client as 404, while a superuser still sees
  // it.
  EXPECT_EQ(Do("GET", url).status, 404);
  EXPECT_EQ(Do("GET", url, "", SuperuserToken()).status, 200);
  // The update rule checks the submitted body: a blocked title is refused, and a body without a
  // title passes.
  EXPECT_EQ(Do("PATCH", url, R"({"title":"blocked"})").status, 404);
  EXPECT_EQ(Do("PATCH", url, R"({"n":5})").status, 200);
  EXPECT_EQ(Do("DELETE", url).status, 404);
  // Delete needs ok=1 in the query.
  EXPECT_EQ(Do("DELETE", url + "?ok=1").status, 204);
  // Create: saved on trial, kept only when the record passes.
  auto refused = Do("POST", "/api/collections/items/records", R"({"title":"big","n":1000})");
  // n = 1000 fails the create rule n < 100; the trial save is undone, so a superuser finds no
  // record titled big.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(J(refused)["message"], "Failed to create record.");
  EXPECT_EQ(titles("title = 'big'", SuperuserToken()), "");
  EXPECT_EQ(Do("POST", "/api/collections/items/records", R"({"title":"small","n":10})").status, 200);
}

TEST(FilterLangTest, CompilesToBoundParameters) {
  // The resolver quotes any safe identifier as a plain column, so the test sees only the
  // compiler's own output.
  filter::IdentResolver resolve = [](std::string_view id, filter::Scope&) -> Result<filter::Resolved> {
    if (!db::IsSafeIdent(id)) return Errorf("invalid field %q", id);
    filter::Resolved r;
    r.kind = filter::Resolved::Kind::Scalar;
    r.sql.sql = db::QuoteIdent(id);
    r.plainColumn = true;
    return r;
  };
  auto c = filter::CompileFilter(query::SqliteDialect(), R"(a = 'x\' OR 1=1' && b ~ "50%" && c = {:p})", resolve, {{"p", "v"}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Every literal and placeholder becomes a ?, so the quote inside the first literal cannot leave
  // the value.
  EXPECT_EQ(c->sql, "(\"a\" = ? AND \"b\" LIKE ? ESCAPE '\\' AND \"c\" = ?)");
  ASSERT_EQ(c->args.size(), 3u);
  // The escaped quote reaches the argument as a plain apostrophe, and 50% is bound as it was
  // written.
  EXPECT_EQ(c->args[0].Text(), "x' OR 1=1");
  EXPECT_EQ(c->args[1].Text(), "50%");
  // A placeholder with no value supplied makes compilation fail.
  auto err = filter::CompileFilter(query::SqliteDialect(), "a = {:missing}", resolve);
  EXPECT_THAT(err, testing_util::ErrorText("invalid filter: missing value for placeholder \"missing\""));
}

}  // namespace
}  // namespace ormund::apis::testing

// The records API seen from a client: rules, paging, bodies, field errors, limits and cascades.
#include <atomic>
#include <thread>

#include "tests/ormund/apis/fixture.h"
#include "tests/testing/collections.h"

namespace ormund::apis::testing {
namespace {

// Exercises the records HTTP API from a client's side, once for each storage engine, through the
// fixture's Do and J helpers. Most checks look at the status code, the error message, and the
// order and values of the JSON members in each reply. Records are created through the API, and
// sometimes also written straight through the data database or a second connection from sameData,
// so that replies can be compared with SQL or with changes made outside the server. Several count
// checks assume the links collection starts empty in each test.
constexpr const char* kLinks = "/api/collections/links/records";

// Fixture for the whole suite, adding two helpers on top of the engine fixture's server, app and
// request helpers.
class RecordsApiTest : public EngineApiFixture {
 protected:
  // The options of another writer of the same data: the file, or the database.
  db::Options sameData() {
    // Left default-constructed, so only the member chosen below decides where the second
    // connection goes.
    db::Options o;
    // PostgreSQL is reached by the fixture's database URL; SQLite by the data.db file in the app's
    // data directory, which is the same file the server writes.
    if (postgres()) o.url = data_->Url();
    else o.path = app_->DataDir() + "/data.db";
    return o;
  }
  // Creates a link record and returns its id. A failed create is recorded with EXPECT rather than
  // ASSERT, so the caller keeps running and gets "" as the id.
  std::string CreateLink(const std::string& body) {
    auto r = Do("POST", kLinks, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r).value("id", "");
  }
};

// Runs every test below once per engine, with EngineName naming each instance.
INSTANTIATE_TEST_SUITE_P(Engines, RecordsApiTest, testing_util::kBothEngines, testing_util::EngineName);

TEST_P(RecordsApiTest, AnonymousLinkLifecycle) {
  auto created = Do("POST", kLinks, R"({"initial_url":"https://example.com/a"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Members in byte order, empty texts as "", empty json fields as null, trailing line feed.
  Json rec = J(created);
  // Member order is read from the raw body rather than the parsed object, whose own iteration need
  // not match the order the server wrote.
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  size_t pos = 0;
  // The expected names are listed in byte order; each one must be found later in the body than the
  // one before. Because pos starts at 0, even the first name must come after the opening brace.
  for (const char* k : {"collectionId", "collectionName", "completed_phases", "created", "current_phase",
                        "error_message", "id", "initial_url", "phase_results", "status", "updated"}) {
    // Searching for the quoted name followed by a colon matches member names, not the same word
    // inside a value.
    size_t at = created.body.find(std::string("\"") + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, pos) << k << " out of order";
    pos = at;
  }
  EXPECT_EQ(rec["collectionId"], testing_util::kLinksId);
  EXPECT_TRUE(rec["completed_phases"].is_null());
  EXPECT_EQ(rec["status"], "");
  EXPECT_EQ(created.body.back(), '\n');
  const std::string id = rec["id"];

  auto view = Do("GET", std::string(kLinks) + "/" + id);
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(J(view)["initial_url"], "https://example.com/a");

  auto upd = Do("PATCH", std::string(kLinks) + "/" + id, R"({"status":"completed","created":"1999-01-01 00:00:00.000Z"})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(J(upd)["status"], "completed");
  EXPECT_EQ(J(upd)["created"], rec["created"]);

  auto del = Do("DELETE", std::string(kLinks) + "/" + id);
  // A successful delete returns 204 with no body at all.
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  auto gone = Do("GET", std::string(kLinks) + "/" + id);
  EXPECT_EQ(gone.status, 404);
  // The whole 404 envelope is compared byte for byte, trailing line feed included.
  EXPECT_EQ(gone.body, R"({"data":{},"message":"The requested resource wasn't found.","status":404})" "\n");
}

// 8 threads each send 10 creates. A request is bad when (t + i) % 5 == 0, which holds for exactly
// 2 of any 10 consecutive i, so 16 bad and 64 good requests in all.
TEST_P(RecordsApiTest, ConcurrentCreatesFailAlone) {
  // Creates that arrive together are saved together; a bad one must not take the others down.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, refused{0};
  for (int t = 0; t < 8; t++) {
    // t is captured by value because each thread needs its own index; the counters and fixture are
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        bool bad = (t + i) % 5 == 0;
        auto r = Do("POST", kLinks, bad ? R"({"status":"done"})" : R"({"status":"pending"})");
        (r.status == 200 ? ok : refused)++;
        // Fails whenever a bad body was not refused with 400, or a good body was refused, so one
        // bad create cannot fail its neighbours.
        if (bad != (r.status == 400)) ADD_FAILURE() << r.status << " " << r.body;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(refused.load(), 16);
  // perPage=1 limits the items but totalItems still counts every stored record: exactly the 64
  // accepted creates.
  EXPECT_EQ(J(Do("GET", std::string(kLinks) + "?perPage=1"))["totalItems"], 64);
}

TEST_P(RecordsApiTest, FieldErrorsInReplies) {
  // One row per rejected create: the body, the field that must carry the error, and its expected
  // code and message.
  struct Case {
    const char* name;
    const char* body;
    const char* field;
    const char* code;
    const char* message;
  } cases[] = {
      {"select value", R"({"status":"done"})", "status", "validation_invalid_value", "Invalid value done."},
      {"case matters", R"({"status":"Pending"})", "status", "validation_invalid_value", "Invalid value Pending."},
      {"url", R"({"initial_url":"localhost"})", "initial_url", "validation_invalid_url", "Must be a valid url."},
      {"id length", R"({"id":"abc"})", "id", "validation_min_text_constraint", "Must be at least 15 character(s)."},
      {"text limit", nullptr, "error_message", "validation_max_text_constraint", "Must be less than 5000 character(s)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null body stands for an error_message of 5001 characters, one more than the limit named in
    // the expected message.
    std::string body = c.body ? c.body : R"({"error_message":")" + std::string(5001, 'x') + "\"}";
    auto r = Do("POST", kLinks, body);
    // Every case must be refused with 400 before its field error is read.
    ASSERT_EQ(r.status, 400);
    Json j = J(r);
    // The top-level message is the same for every case; only data differs by field.
    EXPECT_EQ(j["message"], "Failed to create record.");
    EXPECT_EQ(j["data"][c.field]["code"], c.code);
    EXPECT_EQ(j["data"][c.field]["message"], c.message);
  }
  auto r = Do("POST", kLinks, R"({"status":"done"})");
  // The error for an invalid select value also carries the refused value under params.
  EXPECT_EQ(J(r)["data"]["status"]["params"], Json({{"value", "done"}}));
  // Nothing was written.
  EXPECT_EQ(J(Do("GET", kLinks))["totalItems"], 0);
}

TEST_P(RecordsApiTest, ListParameters) {
  // Three completed links and one failed link; the cases below count against these four records.
  for (int i = 0; i < 3; i++) CreateLink(R"({"status":"completed"})");
  CreateLink(R"({"status":"failed"})");
  struct Case {
    const char* name;
    const char* query;
    int status;
    int64_t page;
    int perPage, totalItems, totalPages, items;
  } cases[] = {
      {"defaults", "", 200, 1, 30, 4, 1, 4},
      {"perPage capped", "?perPage=5000", 200, 1, 1000, 4, 1, 4},
      {"page 0 is 1", "?page=0&perPage=3", 200, 1, 3, 4, 2, 3},
      {"second page", "?page=2&perPage=3", 200, 2, 3, 4, 2, 1},
      {"page past the end", "?page=3&perPage=3", 200, 3, 3, 4, 2, 0},
      // The offset of this page does not fit in 64 bits: still an empty page, never page 1.
      {"huge page", "?page=4611686018427387904&perPage=500", 200, 4611686018427387904, 500, 4, 1, 0},
      {"largest page", "?page=9223372036854775807&perPage=1000", 200, 9223372036854775807, 1000, 4, 1, 0},
      {"perPage 0 is 30", "?perPage=0", 200, 1, 30, 4, 1, 4},
      {"skipTotal", "?skipTotal=true", 200, 1, 30, -1, -1, 4},
      {"filter", "?filter=status%3D%22completed%22", 200, 1, 30, 3, 1, 3},
      {"bad page", "?page=abc", 400, 0, 0, 0, 0, 0},
      {"fractional perPage", "?perPage=1.5", 400, 0, 0, 0, 0, 0},
      {"bad skipTotal", "?skipTotal=yes", 400, 0, 0, 0, 0, 0},
      {"bad filter", "?filter=status%3D", 400, 0, 0, 0, 0, 0},
      {"unknown field", "?filter=nope%3D1", 400, 0, 0, 0, 0, 0},
      {"bad sort", "?sort=-nope", 400, 0, 0, 0, 0, 0},
      {"too many sorts", "?sort=id,id,id,id,id,id,id,id,id", 400, 0, 0, 0, 0, 0},
  };
  // Each case runs against the same four records, since none of the requests writes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("GET", std::string(kLinks) + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    Json j = J(r);
    // Every malformed parameter case gets the same generic 400 message, whatever the parameter.
    if (c.status != 200) {
      EXPECT_EQ(j["message"], "Something went wrong while processing your request.");
      continue;
    }
    EXPECT_EQ(j["page"], c.page);
    EXPECT_EQ(j["perPage"], c.perPage);
    EXPECT_EQ(j["totalItems"], c.totalItems);
    EXPECT_EQ(j["totalPages"], c.totalPages);
    EXPECT_EQ(j["items"].size(), static_cast<size_t>(c.items));
  }
  // The envelope's members in their declared order.
  auto r = Do("GET", std::string(kLinks) + "?perPage=1");
  // items comes before page, and perPage before totalItems before totalPages, as the positions of
  // the first matches in the raw body show.
  EXPECT_LT(r.body.find("\"items\""), r.body.find("\"page\""));
  EXPECT_LT(r.body.find("\"perPage\""), r.body.find("\"totalItems\""));
  EXPECT_LT(r.body.find("\"totalItems\""), r.body.find("\"totalPages\""));
  // fields applies to the items only.
  auto picked = Do("GET", std::string(kLinks) + "?fields=id&perPage=2");
  Json p = J(picked);
  // perPage is still 2 although fields limited the reply, so fields does not trim the envelope.
  EXPECT_EQ(p["perPage"], 2);
  // Each item holds one member only, the requested id.
  EXPECT_EQ(p["items"][0].size(), 1u);
  // Sort descending by created, then by status.
  auto sorted = J(Do("GET", std::string(kLinks) + "?sort=-status,-created"));
  EXPECT_EQ(sorted["items"][0]["status"], "failed");
}

// Pages are chosen over the sort keys and row ids and their rows read afterwards: every page must
// hold exactly the records, in the order, that sorting whole rows gave (ties in the order of
// insertion), with the same totals, also for filters and sorts through relations.
TEST_P(RecordsApiTest, ListPagesKeepTheirOrderAndTotals) {
  // The pages are checked against SQLite's own order of mixed values in one column and its
  // whole-row statements; PostgreSQL keeps JSON as text and sorts every page in the engine.
  if (postgres()) GTEST_SKIP() << "SQLite's ordering of mixed value types";
  // The superuser token is needed to create fetched_files records and to list them.
  const std::string su = SuperuserToken();
  std::vector<std::string> links;
  // Five statuses, the empty one included, cycled over the links so that many rows share a status.
  const char* statuses[] = {"completed", "", "failed", "completed", "pending"};
  // 23 links; link i gets statuses[i % 5], giving 5 completed, 5 empty, 5 failed and 4 pending.
  for (int i = 0; i < 23; i++) links.push_back(CreateLink(std::string(R"({"status":")") + statuses[i % 5] + "\"}"));
  // 17 files point at links[(i * 5) % 23]. Since 5 and 23 share no factor, these are 17 different
  // links, so 6 links have no file.
  for (int i = 0; i < 17; i++) {
    auto r = Do("POST", "/api/collections/fetched_files/records",
                R"({"link":")" + links[(i * 5) % links.size()] + "\"}", su);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Four distinct creation times, each shared by records spread over the table; a json field
  // holding values of every kind SQLite orders (null, whole and fractional numbers, texts).
  ASSERT_THAT(app_->DataDB().Write([](db::Tx& tx) {
    // phase_results takes one of seven kinds by rowid modulo 7: null, an integer, a fraction, a
    // JSON text, an object, a negative number or an array.
    if (Error e = tx.Exec("UPDATE links SET phase_results = CASE _rowid_ % 7 WHEN 0 THEN NULL WHEN 1 THEN 2 "
                          "WHEN 2 THEN 1.5 WHEN 3 THEN '\"a\"' WHEN 4 THEN '{\"x\":1}' WHEN 5 THEN -3 "
                          "ELSE '[1]' END")) {
      return e;
    }
    for (const char* t : {"links", "fetched_files"}) {
      if (Error e = tx.Exec(std::string("UPDATE ") + t +
                            " SET created = printf('2026-01-01 00:00:0%d.000Z', (_rowid_ * 7) % 4)")) {
        return e;
      }
    }
    // Returning an empty Error commits both updates together.
    return Error();
  }), testing_util::IsOk());

  // Runs one SQL query on a read connection and returns the first column of every row as text. A
  // failing query is reported with EXPECT, so the result may then be short or empty.
  auto column = [&](const std::string& sql) {
    std::vector<std::string> ids;
    EXPECT_THAT(app_->DataDB().Read([&](db::Conn& conn) -> Error {
      auto st = conn.Prepare(sql);
      if (!st.ok()) return st.error();
      while (true) {
        auto row = st->Step();
        if (!row.ok()) return row.error();
        // A false step result means the rows are used up, which ends the read without error.
        if (!*row) return Error();
        ids.emplace_back(st->ColumnText(0));
      }
    }), testing_util::IsOk()) << sql;
    return ids;
  };
  struct Case {
    const char* name;
    const char* collection;
    // query is the API form of each case; where and order give the same meaning as SQL over the
    // alias t, so the reference results come from the engine itself.
    const char* query;  // sort, filter, expand
    const char* where;  // the same as SQL over "t", "" for none
    const char* order;  // the same as SQL, without the row id
  } cases[] = {
      {"newest first", "links", "sort=-created", "", "t.created DESC"},
      {"oldest first", "links", "sort=created", "", "t.created ASC"},
      {"two keys", "links", "sort=status,-created", "", "t.status ASC, t.created DESC"},
      {"values of every kind, descending", "links", "sort=-phase_results", "", "t.phase_results DESC"},
      {"values of every kind, ascending, filtered", "links", "sort=phase_results&filter=status!%3D%22failed%22",
       "t.status != 'failed'", "t.phase_results ASC"},
      {"newest first, skipping pages", "links", "sort=-created&skipTotal=1", "", "t.created DESC"},
      {"no sort", "links", "", "", ""},
      {"filtered", "links", "sort=-created&filter=status%3D%22completed%22", "t.status = 'completed'",
       "t.created DESC"},
      {"filter through a back relation", "links",
       "sort=-created&filter=fetched_files_via_link.id!%3D%22%22",
       "EXISTS (SELECT 1 FROM fetched_files f WHERE f.link = t.id)", "t.created DESC"},
      {"sort and filter through a relation, expanded", "fetched_files",
       "sort=-link.created,created&filter=link.status!%3D%22failed%22&expand=link",
       "(SELECT l.status FROM links l WHERE l.id = t.link) IS NOT 'failed'",
       "(SELECT l.created FROM links l WHERE l.id = t.link) DESC, t.created ASC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The FROM clause, with the case's WHERE when there is one, is shared by the reference query
    // and the per-page queries.
    const std::string from = std::string(" FROM ") + c.collection + " t" +
                             (*c.where ? std::string(" WHERE ") + c.where : "");
    const std::string order = *c.order ? std::string(" ORDER BY ") + c.order : "";
    // The expected full order breaks ties by _rowid_, which is insertion order. With no sort at
    // all, it is _rowid_ alone.
    auto expected = column("SELECT t.id" + from + (*c.order ? order + ", t._rowid_" : " ORDER BY t._rowid_"));
    // An empty expected list would let every page match trivially.
    ASSERT_FALSE(expected.empty());
    // Pages of 4 split the groups of equal keys; each page is what the whole-row query of the
    // same page gives.
    std::vector<std::string> got;
    // 12 pages of 4 give 48 slots, more than the 23 links or 17 files, so the last pages must come
    // back empty.
    for (int page = 1; page <= 12; page++) {
      auto r = Do("GET", std::string("/api/collections/") + c.collection + "/records?perPage=4&page=" +
                             std::to_string(page) + (*c.query ? "&" : "") + c.query, "", su);
      ASSERT_EQ(r.status, 200) << r.body;
      Json j = J(r);
      // Cases that ask for skipTotal must report -1. All others must report the full count of
      // matching rows on every page, including empty ones.
      if (std::string_view(c.query).find("skipTotal") == std::string_view::npos) {
        EXPECT_EQ(j["totalItems"], expected.size());
      } else {
        EXPECT_EQ(j["totalItems"], -1);
      }
      // The reference for a single page runs the same order without the rowid tie-break, reading
      // whole rows with LIMIT and OFFSET. For example, page 3 is OFFSET 8.
      auto whole = column("SELECT t.id, t.*" + from + order + " LIMIT 4 OFFSET " + std::to_string((page - 1) * 4));
      std::vector<std::string> ids;
      for (const auto& item : j["items"]) {
        ids.push_back(item["id"]);
        // Only the fetched_files case expands its link; each expanded record must be the one its
        // link field names.
        if (std::string(c.collection) == "fetched_files") {
          EXPECT_EQ(item["expand"]["link"]["id"], item["link"]);
        }
      }
      EXPECT_EQ(ids, whole) << "page " << page;
      got.insert(got.end(), ids.begin(), ids.end());
    }
    // Joined together, the pages must give exactly the full ordered list, with no record missing
    // or repeated across page edges.
    EXPECT_EQ(got, expected);
  }
}

// The same list asked again reads nothing stale: after a write through the API, and after a write
// by another connection (as another process on the same data file would make).
TEST_P(RecordsApiTest, RepeatedListsSeeEveryCommit) {
  // Two newest completed links per page. The filter lets changes to status move records in and out
  // of the result.
  const std::string list = std::string(kLinks) + "?perPage=2&sort=-created&filter=status%3D%22completed%22";
  auto page = [&] {
    auto r = Do("GET", list);
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = J(r);
    std::vector<std::string> ids;
    for (const auto& item : j["items"]) ids.push_back(item["id"]);
    // Pairs the total with the ids on the page, so one comparison checks both.
    return std::make_pair(j["totalItems"].get<int>(), ids);
  };
  const std::string a = CreateLink(R"({"status":"completed"})");
  CreateLink(R"({"status":"failed"})");
  EXPECT_EQ(page(), std::make_pair(1, std::vector<std::string>{a}));
  // Asking the same list twice must give the same answer when nothing changed.
  EXPECT_EQ(page(), std::make_pair(1, std::vector<std::string>{a}));

  const std::string b = CreateLink(R"({"status":"completed"})");
  // b is newer than a, so sorting by -created puts it first, and the total rises to 2.
  EXPECT_EQ(page(), std::make_pair(2, std::vector<std::string>{b, a}));

  // Another writer of the same data: a second connection to the file or the database.
  auto other = db::Database::Open(sameData());
  // The second connection must open before any outside write can be made.
  ASSERT_TRUE(other.ok()) << other.error().Text();
  ASSERT_THAT((*other)->Write([&](db::Tx& tx) {
    // This write goes around the server, so the next list shows whether the server sees commits it
    // did not make itself.
    return tx.Exec("UPDATE links SET status = 'failed' WHERE id = ?", {b});
  }), testing_util::IsOk());
  // b no longer matches the filter, so only a is left.
  EXPECT_EQ(page(), std::make_pair(1, std::vector<std::string>{a}));
  ASSERT_THAT((*other)->Write([&](db::Tx& tx) { return tx.Exec("DELETE FROM links WHERE id = ?", {a}); }),
              testing_util::IsOk());
  // With a deleted outside the server, the list is empty and the total is 0.
  EXPECT_EQ(page(), std::make_pair(0, std::vector<std::string>{}));
}

// Views of a public record without parameters are kept until the next commit: each kind of
// change, by this server or another process, shows at once.
TEST_P(RecordsApiTest, RepeatedViewsSeeEveryCommit) {
  // Needed for the collection reads and changes below, which the anonymous view requests do not
  // use.
  const std::string su = SuperuserToken();
  const std::string a = CreateLink(R"({"status":"completed"})");
  const std::string target = std::string(kLinks) + "/" + a;
  // Anonymous view of one link, returning the status with the raw body so replies can be compared
  // byte for byte.
  auto view = [&] {
    auto r = Do("GET", target);
    return std::make_pair(r.status, r.body);
  };
  const auto first = view();
  ASSERT_EQ(first.first, 200) << first.second;
  EXPECT_EQ(Json::parse(first.second)["status"], "completed");
  // Repeated views with nothing changed must give identical bytes.
  EXPECT_EQ(view(), first);
  EXPECT_EQ(view(), first);

  auto other = db::Database::Open(sameData());
  ASSERT_TRUE(other.ok()) << other.error().Text();
  // An outside commit must show in the very next view.
  ASSERT_THAT((*other)->Write([&](db::Tx& tx) {
    return tx.Exec("UPDATE links SET status = 'failed' WHERE id = ?", {a});
  }), testing_util::IsOk());
  EXPECT_EQ(Json::parse(view().second)["status"], "failed");

  Json coll = J(Do("GET", "/api/collections/links", "", su));
  // Appends a text field to the collection's own definition and sends the whole definition back.
  coll["fields"].push_back({{"name", "note"}, {"type", "text"}});
  auto changed = Do("PATCH", "/api/collections/links", coll.dump(), su);
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto withNote = view();
  ASSERT_EQ(withNote.first, 200) << withNote.second;
  // The view right after the schema change already has the new field, as an empty text.
  EXPECT_EQ(Json::parse(withNote.second)["note"], "");

  ASSERT_EQ(Do("PATCH", "/api/collections/links", R"({"viewRule":null})", su).status, 200);
  EXPECT_EQ(view().first, 403);
  ASSERT_EQ(Do("PATCH", "/api/collections/links", R"({"viewRule":""})", su).status, 200);
  EXPECT_EQ(view().first, 200);

  ASSERT_THAT((*other)->Write([&](db::Tx& tx) { return tx.Exec("DELETE FROM links WHERE id = ?", {a}); }),
              testing_util::IsOk());
  // A delete by the other connection turns the view into 404.
  EXPECT_EQ(view().first, 404);
}

TEST_P(RecordsApiTest, AccessRules) {
  struct Case {
    const char* name;
    const char* method;
    // target is a std::string so cases can be built from the collection id constant.
    std::string target;
    bool superuser;
    int status;
    const char* message;
  } cases[] = {
      {"anonymous list routes", "GET", "/api/collections/fetcher_router/records", false, 403,
       "Only superusers can perform this action."},
      {"anonymous create route", "POST", "/api/collections/fetcher_router/records", false, 403,
       "Only superusers can perform this action."},
      {"anonymous view file record", "GET", "/api/collections/fetched_files/records/abc", false, 403,
       "Only superusers can perform this action."},
      {"superuser list", "GET", "/api/collections/fetcher_router/records", true, 200, nullptr},
      {"by id", "GET", "/api/collections/" + testing_util::kFetcherRouterId + "/records", true, 200, nullptr},
      {"name ignoring case", "GET", "/api/collections/LINKS/records", false, 200, nullptr},
      {"missing collection", "GET", "/api/collections/nothing/records", false, 404, "Missing collection context."},
      {"filter by request", "GET", "/api/collections/links/records?filter=id%3D%40request.auth.id", false, 403,
       "Only superusers can filter by @request."},
      {"sort by collection", "GET", "/api/collections/links/records?sort=%40collection.x.y", false, 403,
       "Only superusers can filter by @collection."},
      {"superuser may filter by request", "GET",
       "/api/collections/links/records?filter=id!%3D%40request.auth.id", true, 200, nullptr},
      {"superusers collection", "GET", "/api/collections/_superusers/records", false, 403,
       "Only superusers can perform this action."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // POST cases send a small JSON body. Only superuser cases carry a token, passed here without
    // the Bearer prefix.
    auto r = Do(c.method, c.target, std::string(c.method) == "POST" ? R"({"domain":"*"})" : "",
                c.superuser ? SuperuserToken() : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_EQ(J(r)["message"], c.message);
    }
  }
  // An invalid token leaves the request anonymous rather than failing it.
  auto r = Do("GET", kLinks, "", "Bearer not.a.token");
  // The links list is open to anonymous callers, so the bad token yields an ordinary 200 rather
  // than an error.
  EXPECT_EQ(r.status, 200);
  // The superuser token is also accepted with the Bearer prefix.
  r = Do("GET", "/api/collections/fetcher_router/records", "", "Bearer " + SuperuserToken());
  EXPECT_EQ(r.status, 200);
}

TEST_P(RecordsApiTest, FormBodies) {
  // urlencoded: booleans, numbers that read back the same, repeated fields, @jsonPayload.
  auto r = Do("POST", kLinks,
              "status=pending&phase_results=12&completed_phases=a&completed_phases=b&"
              "error_message=007&current_phase=true&%40jsonPayload=%7B%22status%22%3A%22failed%22%7D",
              "", {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = J(r);
  EXPECT_EQ(j["status"], "failed");            // @jsonPayload wins
  EXPECT_EQ(j["phase_results"], 12);           // a number
  // The two completed_phases pairs are gathered into one array, in the order they were sent.
  EXPECT_EQ(j["completed_phases"], Json({"a", "b"}));
  EXPECT_EQ(j["error_message"], "007");        // "007" does not read back as 7
  EXPECT_EQ(j["current_phase"], "true");       // a boolean written into a text field

  // A Content-Type the server does not read is refused before the body is parsed.
  auto bad = Do("POST", kLinks, "x", "", {"Content-Type: text/plain"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(J(bad)["message"], "Unsupported Content-Type.");
  auto broken = Do("POST", kLinks, "{not json");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(J(broken)["message"], "Failed to read the submitted data.");
  // Valid JSON that is not an object gets the same message as broken JSON.
  auto notObject = Do("POST", kLinks, "[1,2]");
  EXPECT_EQ(J(notObject)["message"], "Failed to read the submitted data.");
}

TEST_P(RecordsApiTest, FilesUploadDownloadAndCascade) {
  const std::string link = CreateLink(R"({"initial_url":"https://example.com/"})");
  const std::string boundary = "XyZ123";
  // A hand-built multipart body: a plain link part, then a file part with a filename and type.
  // Every line ends in CRLF, and the closing boundary ends in two dashes.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"link\"\r\n\r\n" + link +
                     "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.html\"\r\n"
                     "Content-Type: text/html\r\n\r\n<html>0123456789</html>\r\n--" + boundary + "--\r\n";
  auto r = Do("POST", "/api/collections/fetched_files/records", body, SuperuserToken(),
              {"Content-Type: multipart/form-data; boundary=" + boundary});
  ASSERT_EQ(r.status, 200) << r.body;
  Json rec = J(r);
  const std::string name = rec["file"];
  // The stored name begins with the uploaded base name and an underscore, and is 20 characters
  // long.
  EXPECT_EQ(name.rfind("page_", 0), 0u);
  EXPECT_EQ(name.size(), 20u);
  const std::string url = "/api/files/fetched_files/" + std::string(rec["id"]) + "/" + name;

  // No token is sent; the download works because this file field is not protected.
  auto dl = Do("GET", url);  // anonymous: the field is not protected
  ASSERT_EQ(dl.status, 200) << dl.body;
  EXPECT_EQ(dl.body, "<html>0123456789</html>");
  EXPECT_EQ(dl.headers.Get("Content-Disposition"), "attachment; filename=" + name);
  EXPECT_EQ(dl.headers.Get("Cache-Control"), "max-age=2592000, stale-while-revalidate=86400");
  EXPECT_EQ(dl.headers.Get("Content-Security-Policy"),
            "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
  EXPECT_FALSE(dl.headers.Has("X-Frame-Options"));
  EXPECT_EQ(dl.headers.Get("X-Content-Type-Options"), "nosniff");
  // The range 0-5 is inclusive, so 6 bytes are returned with 206.
  auto ranged = Do("GET", url, "", "", {"Range: bytes=0-5"});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "<html>");
  // A file name that was never stored in this record is 404, even though the record exists.
  EXPECT_EQ(Do("GET", "/api/files/fetched_files/" + std::string(rec["id"]) + "/other.html").status, 404);
  auto missing = Do("GET", "/api/files/nothing/x/y");
  EXPECT_EQ(J(missing)["message"], "Missing or invalid collection context.");

  // Expanding the relation (superusers see links; the rule is "").
  auto ex = J(Do("GET", "/api/collections/fetched_files/records?expand=link", "", SuperuserToken()));
  EXPECT_EQ(ex["items"][0]["expand"]["link"]["id"], link);
  auto back = J(Do("GET", std::string(kLinks) + "/" + link + "?expand=fetched_files_via_link"));
  // The view succeeds, but an anonymous caller may not see fetched_files records, so no expand
  // member appears at all.
  EXPECT_FALSE(back.contains("expand"));  // fetched_files is for superusers only
  back = J(Do("GET", std::string(kLinks) + "/" + link + "?expand=fetched_files_via_link", "", SuperuserToken()));
  EXPECT_EQ(back["expand"]["fetched_files_via_link"][0]["file"], name);

  // Deleting the link removes the fetched file record and its stored file.
  EXPECT_EQ(Do("DELETE", std::string(kLinks) + "/" + link).status, 204);
  // Deleting the link returns before its dependent files are gone, so the checks wait for
  // background work first.
  app_->Records().WaitBackground();
  auto list = J(Do("GET", "/api/collections/fetched_files/records", "", SuperuserToken()));
  EXPECT_EQ(list["totalItems"], 0);
  // The download URL now fails, so the stored file went with its record.
  EXPECT_EQ(Do("GET", url).status, 404);
}

TEST_P(RecordsApiTest, BodyLimits) {
  // Only the declared size is sent (and a small body in full): the limit applies before reading.
  auto big = [&](const std::string& collection, uint64_t size) {
    http_test::Conn c(server_->port());
    c.Send("POST /api/collections/" + collection + "/records HTTP/1.1\r\nHost: x\r\n"
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) +
           "\r\nAuthorization: " + SuperuserToken() + "\r\nConnection: close\r\n\r\n" +
           (size < 100 ? std::string(size, ' ') : std::string()));
    return c.Read();
  };
  EXPECT_EQ(big("links", 33554433).status, 413);
  EXPECT_EQ(J(big("links", 33554433))["message"], "Request entity too large.");
  // fetched_files is refused only at 37 × 1024 × 1024 + 1 bytes, so its limit is larger than the
  // one for links.
  EXPECT_EQ(big("fetched_files", 38797313).status, 413);
  // A small body to a missing collection gets 404; its whole body is sent because its size is
  // below 100.
  auto missing = big("nothing", 10);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(J(missing)["message"], "Missing or invalid collection context.");
}

TEST_P(RecordsApiTest, AccountsReachOnlyThemselves) {
  const std::string users = "/api/collections/users/records";
  auto reg = Do("POST", users, R"({"email":"a@example.com","password":"secret123","passwordConfirm":"secret123"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  // Neither the password nor tokenKey may ever appear in a record reply.
  EXPECT_FALSE(J(reg).contains("password"));
  EXPECT_FALSE(J(reg).contains("tokenKey"));
  const std::string idA = J(reg)["id"];
  auto mismatch = Do("POST", users, R"({"email":"c@example.com","password":"secret123","passwordConfirm":"other"})");
  // A confirmation that does not match is reported against passwordConfirm, and that account is
  // not created.
  EXPECT_EQ(J(mismatch)["data"]["passwordConfirm"]["code"], "validation_values_mismatch");
  ASSERT_EQ(Do("POST", users, R"({"email":"b@example.com","password":"secret456","passwordConfirm":"secret456"})").status, 200);

  auto login = [&](const std::string& email, const std::string& pass) {
    return Do("POST", "/api/collections/users/auth-with-password",
              Json{{"identity", email}, {"password", pass}}.dump());
  };
  auto la = login("a@example.com", "secret123");
  ASSERT_EQ(la.status, 200) << la.body;
  // The login reply puts record before token.
  EXPECT_LT(la.body.find("\"record\""), la.body.find("\"token\""));
  EXPECT_EQ(J(la)["record"]["email"], "a@example.com");  // its own e-mail
  const std::string tokenA = J(la)["token"];
  const std::string tokenB = J(login("b@example.com", "secret456"))["token"];

  auto listA = J(Do("GET", users, "", tokenA));
  // User A's list holds only its own record, although two accounts exist.
  EXPECT_EQ(listA["totalItems"], 1);
  EXPECT_EQ(listA["items"][0]["id"], idA);
  // Anonymous callers see no accounts at all.
  EXPECT_EQ(J(Do("GET", users))["totalItems"], 0);
  // Another user gets 404 for A's record, for both view and delete, so the record's existence is
  // not revealed.
  EXPECT_EQ(Do("GET", users + "/" + idA, "", tokenB).status, 404);
  EXPECT_EQ(Do("DELETE", users + "/" + idA, "", tokenB).status, 404);
  // Superusers see the accounts, but the password is still left out.
  EXPECT_FALSE(J(Do("GET", users, "", SuperuserToken()))["items"][0].contains("password"));
  EXPECT_EQ(J(Do("GET", users + "/" + idA, "", SuperuserToken()))["email"], "a@example.com");

  // Users gain nothing on the superusers-only collections.
  EXPECT_EQ(Do("GET", "/api/collections/fetcher_router/records", "", tokenA).status, 403);

  // A password change needs the old password and revokes the earlier token.
  auto noOld = Do("PATCH", users + "/" + idA, R"({"password":"newpass123","passwordConfirm":"newpass123"})", tokenA);
  // A password change without oldPassword is refused with a field error on oldPassword.
  EXPECT_EQ(J(noOld)["data"]["oldPassword"]["code"], "validation_invalid_old_password");
  auto changed = Do("PATCH", users + "/" + idA,
                    R"({"password":"newpass123","passwordConfirm":"newpass123","oldPassword":"secret123"})", tokenA);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // After the change, A's earlier token no longer counts as A, so A's own record reads as 404.
  EXPECT_EQ(Do("GET", users + "/" + idA, "", tokenA).status, 404);  // the old token is anonymous now
  EXPECT_EQ(login("a@example.com", "secret123").status, 400);
  EXPECT_EQ(login("a@example.com", "newpass123").status, 200);
}

TEST_P(RecordsApiTest, PasswordAuthentication) {
  // The token is thrown away; the call only has to happen before the cases, which log in with the
  // credentials in its comment.
  SuperuserToken();  // admin@example.com / password123
  const std::string url = "/api/collections/_superusers/auth-with-password";
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
    const char* message;
  } cases[] = {
      {"wrong password", R"({"identity":"admin@example.com","password":"nope"})", "", 400, "Failed to authenticate."},
      {"unknown account", R"({"identity":"x@example.com","password":"password123"})", "", 400, "Failed to authenticate."},
      {"missing password", R"({"identity":"admin@example.com"})", "", 400,
       "An error occurred while validating the submitted data."},
      {"bad identity field", R"({"identity":"admin@example.com","password":"password123","identityField":"id"})",
       "", 400, "An error occurred while validating the submitted data."},
      {"unreadable", "{", "", 400, "An error occurred while loading the submitted data."},
      {"json", R"({"identity":"admin@example.com","password":"password123"})", "", 200, nullptr},
      {"upper-case e-mail", R"({"identity":"ADMIN@example.com","password":"password123"})", "", 200, nullptr},
      {"form", "identity=admin%40example.com&password=password123", "application/x-www-form-urlencoded", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    // Cases without a Content-Type go out with the client's default, and their JSON bodies are
    // read as such.
    if (!c.contentType.empty()) headers.push_back("Content-Type: " + c.contentType);
    auto r = Do("POST", url, c.body, "", headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_EQ(J(r)["message"], c.message);
    }
    if (c.status == 200) {
      // The token admits its holder to the superusers-only collections.
      EXPECT_EQ(Do("GET", "/api/collections/fetcher_router/records", "", J(r)["token"]).status, 200);
    }
  }
  // links has no password login, and says so with its own message.
  EXPECT_EQ(J(Do("POST", "/api/collections/links/auth-with-password", R"({"identity":"a","password":"b"})"))["message"],
            "The collection is not configured to allow password authentication.");
  auto missing = Do("POST", url, R"({"password":"x"})");
  // A missing identity is reported as a required field error under identity.
  EXPECT_EQ(J(missing)["data"]["identity"]["code"], "validation_required");
}

TEST_P(RecordsApiTest, FileTokens) {
  // Asking for a file token without an auth token is refused with this message.
  EXPECT_EQ(J(Do("POST", "/api/files/token"))["message"], "The request requires valid record authorization token.");
  auto r = Do("POST", "/api/files/token", "", SuperuserToken());
  ASSERT_EQ(r.status, 200);
  const std::string fileToken = J(r)["token"];
  // A file token is not an auth token.
  EXPECT_EQ(Do("GET", "/api/collections/fetcher_router/records", "", fileToken).status, 403);

  // A protected field is served only with a file token whose account passes the view rule.
  auto c = app_->Records().FindCollection("fetched_files");
  ASSERT_TRUE(c.ok());
  // Adds a protected file field at position -1, straight through the records service and not the
  // HTTP API.
  ASSERT_THAT(c->AddFieldsAt(-1, R"({"id":"file1","name":"secret","type":"file","maxSelect":1,"maxSize":0,
      "mimeTypes":[],"protected":true,"thumbs":[]})"), testing_util::IsOk());
  ASSERT_THAT(app_->Records().SaveCollection(*c), testing_util::IsOk());
  auto rec = app_->Records().NewRecord("fetched_files");
  ASSERT_TRUE(rec.ok());
  auto f = records::File::FromBytes("hidden bytes", "a.txt");
  ASSERT_TRUE(f.ok());
  // The record is built and saved in process, so the file is stored without any upload request.
  rec->SetFile("secret", *f);
  ASSERT_THAT(app_->Records().SaveRecord(*rec), testing_util::IsOk());
  const std::string url = "/api/files/fetched_files/" + rec->Id() + "/" + f->Name();
  // A protected file is 404 without a token, and also with an auth token in ?token.
  EXPECT_EQ(Do("GET", url).status, 404);
  EXPECT_EQ(Do("GET", url + "?token=" + SuperuserToken()).status, 404);  // an auth token is no file token
  // With a file token issued to a superuser, the bytes are served.
  auto ok = Do("GET", url + "?token=" + fileToken);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hidden bytes");
}

}  // namespace
}  // namespace ormund::apis::testing

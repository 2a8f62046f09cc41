// Request log entries end up as rows of _logs through the logger and the log store.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <utility>

#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/middlewares.h"
#include "ormund/log/log_store.h"
#include "ormund/util/json.h"
#include "tests/ormund/http/test_server.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::http {
namespace {

using testing_util::IsOk;

// A logger that stores its entries through the log store of a fresh auxiliary data file.
class RequestLog : public testing::Test {
 protected:
  void SetUp() override {
    db::Options dbo;
    dbo.path = dir_.Join("auxiliary.db");
    auto database = db::Database::Open(dbo);
    ASSERT_THAT(database, IsOk());
    database_ = std::move(*database);
    auto store = log::LogStore::Open(*database_);
    ASSERT_THAT(store, IsOk());
    log::Options lo;
    lo.sink = *store;
    lo.cleanupJob = false;
    logger_ = std::make_unique<log::Logger>(lo);
  }

  testing_util::TempDir dir_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<log::Logger> logger_;  // closed before the database
};

// The execution time is written from whole nanoseconds; it must be the very text the general
// number writer gives the double of milliseconds.
TEST(RequestLogTime, MillisecondsAsTheNumberWriterWritesThem) {
  std::vector<int64_t> cases = {1, 9, 10, 401, 999, 1000, 123456, 999999, 1000000, 1000001, 1500000,
                                12345678, 100000000, 999999999999, 86400000000000, 999999999999999,
                                1000000000000000, 4000000000000000, 0, -5};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    cases.push_back(static_cast<int64_t>(rng() >> (rng() % 62)));  // every magnitude
  }
  for (int64_t ns : cases) {
    std::string got, want;
    AppendMillis(got, std::chrono::nanoseconds(ns));
    json::AppendNumber(want, std::chrono::duration<double, std::milli>(std::chrono::nanoseconds(ns)).count());
    ASSERT_EQ(got, want) << ns << " ns";
  }
}

TEST_F(RequestLog, RowsInLogsTable) {
  Router router;
  ChainOptions co;
  co.logger = logger_.get();
  UseStandardChain(router, co);
  router.GET("/ok", [](RequestEvent& ev) { return ev.JSON(200, "{}"); });
  ASSERT_THAT(router.Build(), IsOk());
  {
    http_test::TestServer server(router);
    EXPECT_EQ(http_test::Do(server.port(), "GET", "/ok?x=%41").status, 200);
    EXPECT_EQ(http_test::Do(server.port(), "DELETE", "/nothing").status, 404);
    // File tokens travel in the query: their values never reach the log.
    EXPECT_EQ(http_test::Do(server.port(), "GET", "/ok?thumb=1&token=secret.jwt&x=token").status, 200);
  }
  ASSERT_THAT(logger_->Flush(), IsOk());

  std::vector<std::string> rows;
  ASSERT_THAT(database_->Read([&](db::Conn& c) -> Error {
    auto st = c.Prepare(
        "SELECT level, message, json_extract(data, '$.status'), json_extract(data, '$.type'),"
        " json_extract(data, '$.error'), length(id), created, json_extract(data, '$.url')"
        " FROM _logs ORDER BY rowid");
    if (!st.ok()) return st.error();
    for (;;) {
      auto more = st->Step();
      if (!more.ok()) return more.error();
      if (!*more) break;
      rows.push_back(std::to_string(st->ColumnInt(0)) + "|" + std::string(st->ColumnText(1)) + "|" +
                     std::to_string(st->ColumnInt(2)) + "|" + std::string(st->ColumnText(3)) + "|" +
                     std::string(st->ColumnText(4)) + "|" + std::to_string(st->ColumnInt(5)));
      EXPECT_EQ(st->ColumnText(6).size(), 24u);
      EXPECT_EQ(std::string(st->ColumnText(7)).find("secret"), std::string::npos);
    }
    return {};
  }),
              IsOk());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "0|GET /ok?x=A|200|request||15",
                      "8|DELETE /nothing|404|request|The requested resource wasn't found.|15",
                      "0|GET /ok?thumb=1&token=&x=token|200|request||15",
                  }));
}

// Every column of the stored row, byte for byte: the data object's keys, their order, value
// forms and escaping, with only the measured execTime masked.
TEST_F(RequestLog, StoredRowsByteForByte) {
  settings::SettingsHolder settings;
  settings::Settings s;
  s.logs.logAuthId = true;
  s.trustedProxy.headers = {"X-Forwarded-For"};
  settings.Set(s);

  Router router;
  ChainOptions co;
  co.logger = logger_.get();
  co.settings = &settings;
  co.tokenResolver = [](RequestEvent&, std::string_view token) -> Result<AuthInfo> {
    if (token != "t1") return Error::New("bad token");
    return AuthInfo{"users", "u123"};
  };
  UseStandardChain(router, co);
  router.GET("/ok", [](RequestEvent& ev) { return ev.JSON(200, "{}"); });
  router.GET("/bad", [](RequestEvent&) {
    return NewBadRequestError("bad input", "{}", Error::New("inner \"why\""));
  });
  router.GET("/plain", [](RequestEvent&) { return Error::New("plain failure <x>"); });
  ASSERT_THAT(router.Build(), IsOk());
  const std::string longPath = "/ok?q=" + std::string(3100, 'a');
  {
    http_test::TestServer server(router);
    EXPECT_EQ(http_test::Do(server.port(), "GET", "/ok?x=%41%3C",
                            {"Authorization: Bearer t1", "Referer: http://r.example/p?a=1",
                             "User-Agent: ua \"q\" <x> \xc3\xa9", "X-Forwarded-For: 10.1.2.3, 10.9.9.9"})
                  .status,
              200);
    EXPECT_EQ(http_test::Do(server.port(), "GET", "/bad").status, 400);
    EXPECT_EQ(http_test::Do(server.port(), "GET", "/plain").status, 400);
    EXPECT_EQ(http_test::Do(server.port(), "GET", longPath).status, 200);
    s.logs.logIP = false;
    s.logs.logAuthId = false;
    settings.Set(s);
    EXPECT_EQ(http_test::Do(server.port(), "POST", "/ok%2Fx?token=abc").status, 404);
  }
  ASSERT_THAT(logger_->Flush(), IsOk());

  struct Row {
    std::string id, types, message, data, created;
    int64_t level;
  };
  std::vector<Row> rows;
  ASSERT_THAT(database_->Read([&](db::Conn& c) -> Error {
    auto st = c.Prepare(
        "SELECT id, level, message, data, created, typeof(id) || typeof(level) || typeof(message) ||"
        " typeof(data) || typeof(created) FROM _logs ORDER BY rowid");
    if (!st.ok()) return st.error();
    for (;;) {
      auto more = st->Step();
      if (!more.ok()) return more.error();
      if (!*more) break;
      rows.push_back({std::string(st->ColumnText(0)), std::string(st->ColumnText(5)),
                      std::string(st->ColumnText(2)), std::string(st->ColumnText(3)),
                      std::string(st->ColumnText(4)), st->ColumnInt(1)});
    }
    return {};
  }),
              IsOk());

  const std::regex execTime("\"execTime\":([0-9.e+-]+),");
  const std::regex idForm("[0-9a-z]{15}");
  const std::regex createdForm("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}Z");
  struct Want {
    int64_t level;
    std::string message, data;
  } want[] = {
      {0, "GET /ok?x=A<",
       R"({"auth":"users","authId":"u123","execTime":#,"method":"GET","referer":"http://r.example/p?a=1",)"
       R"("remoteIP":"127.0.0.1","status":200,"type":"request","url":"/ok?x=%41%3C",)"
       "\"userAgent\":\"ua \\\"q\\\" \\u003cx\\u003e \xc3\xa9\",\"userIP\":\"10.9.9.9\"}"},
      {8, "GET /bad",
       R"({"auth":"","authId":"","details":"inner \"why\"","error":"Bad input.","execTime":#,)"
       R"("method":"GET","referer":"","remoteIP":"127.0.0.1","status":400,"type":"request","url":"/bad",)"
       R"("userAgent":"","userIP":"127.0.0.1"})"},
      {8, "GET /plain",
       R"({"auth":"","authId":"","error":"plain failure \u003cx\u003e","execTime":#,"method":"GET",)"
       R"("referer":"","remoteIP":"127.0.0.1","status":400,"type":"request","url":"/plain",)"
       R"("userAgent":"","userIP":"127.0.0.1"})"},
      {0, "GET " + longPath,
       R"({"auth":"","authId":"","execTime":#,"method":"GET","referer":"","remoteIP":"127.0.0.1",)"
       R"("status":200,"type":"request","url":")" + longPath.substr(0, 3000) +
           R"(...","userAgent":"","userIP":"127.0.0.1"})"},
      {8, "POST /ok/x?token=",
       R"({"auth":"","details":null,"error":"The requested resource wasn't found.","execTime":#,)"
       R"("method":"POST","referer":"","status":404,"type":"request","url":"/ok%2Fx?token=",)"
       R"("userAgent":""})"},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].message.substr(0, 40));
    const Row& r = rows[i];
    EXPECT_EQ(r.types, "textintegertexttexttext");
    EXPECT_EQ(r.level, want[i].level);
    EXPECT_EQ(r.message, want[i].message);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.data, m, execTime)) << r.data;
    EXPECT_GE(std::stod(m[1]), 0.0);
    EXPECT_EQ(std::regex_replace(r.data, execTime, "\"execTime\":#,"), want[i].data);
    EXPECT_TRUE(std::regex_match(r.id, idForm)) << r.id;
    EXPECT_TRUE(std::regex_match(r.created, createdForm)) << r.created;
    // The id starts with its creation time: milliseconds since 2020 in 8 base-36 digits.
    int64_t idMillis = std::stoll(r.id.substr(0, 8), nullptr, 36) + 1577836800000;
    auto created = Time::ParseStored(r.created);
    ASSERT_THAT(created, IsOk());
    EXPECT_LE(std::abs(idMillis - created->UnixMillis()), 5) << r.id << " " << r.created;
  }
}

}  // namespace
}  // namespace ormund::http

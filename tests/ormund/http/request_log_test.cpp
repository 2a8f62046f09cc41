// Request log entries end up as rows of _logs through the logger and the log store.
#include <gtest/gtest.h>

#include "ormund/db/database.h"
#include "ormund/http/errors.h"
#include "ormund/http/middlewares.h"
#include "ormund/log/log_store.h"
#include "tests/ormund/http/test_server.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::http {
namespace {

using testing_util::IsOk;

TEST(RequestLog, RowsInLogsTable) {
  testing_util::TempDir dir;
  db::Options dbo;
  dbo.path = dir.Join("auxiliary.db");
  auto database = db::Database::Open(dbo);
  ASSERT_THAT(database, IsOk());
  auto store = log::LogStore::Open(**database);
  ASSERT_THAT(store, IsOk());
  log::Options lo;
  lo.sink = *store;
  lo.cleanupJob = false;
  log::Logger logger(lo);

  Router router;
  ChainOptions co;
  co.logger = &logger;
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
  ASSERT_THAT(logger.Flush(), IsOk());

  std::vector<std::string> rows;
  ASSERT_THAT((*database)->Read([&](db::Conn& c) -> Error {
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

}  // namespace
}  // namespace ormund::http

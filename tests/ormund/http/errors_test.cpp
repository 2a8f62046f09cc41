#include "ormund/http/errors.h"

#include <gtest/gtest.h>

#include "ormund/db/database.h"
#include "ormund/http/request_event.h"
#include "tests/testing/matchers.h"
#include "tests/testing/postgres.h"

namespace ormund::http {
namespace {

TEST(NormalizeMessage, Rules) {
  struct Case {
    const char* in;
    int status;
    const char* want;
  } cases[] = {
      {"  failed to load  ", 400, "Failed to load."},
      {"done!", 400, "Done!"},
      {"why?", 400, "Why?"},
      {"Already.", 400, "Already."},
      {"", 404, "Not Found."},
      {"   ", 429, "Too Many Requests."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeMessage(c.in, c.status), c.want);
  }
}

TEST(ToApiError, Mapping) {
  const Error custom = Error::New("custom missing");
  RegisterNotFoundError(custom);
  struct Case {
    const char* name;
    Error err;
    int status;
    const char* message;
  } cases[] = {
      {"api error kept", NewApiError(403, "only superusers can do that"), 403, "Only superusers can do that."},
      {"wrapped api error kept", Errorf("outer: %w", NewNotFoundError("File not found.")), 404, "File not found."},
      {"no rows", Errorf("record not found: %w", db::ErrNoRows), 404, "The requested resource wasn't found."},
      {"file does not exist", Error::Wrap("open x", ErrNotExist), 404, "The requested resource wasn't found."},
      {"registered sentinel", Error::Wrap("x", custom), 404, "The requested resource wasn't found."},
      {"anything else", Error::New("boom"), 400, "Something went wrong while processing your request."},
      {"database gone", Errorf("loading: %w", db::ErrConnectionLost), 503,
       "The database is unavailable, please try again later."},
      {"database gone under a handler's reply", NewBadRequestError("Failed to create record.", "{}", db::ErrConnectionLost),
       503, "The database is unavailable, please try again later."},
      {"statement timeout", Errorf("listing: %w", Error::WithPayload("canceling statement due to statement timeout",
                                                                    db::PostgresError{"57014"}, db::ErrQueryTimeout)),
       503, "The database took too long to answer, please try again later."},
      {"statement timeout under a handler's reply",
       NewBadRequestError("Failed to create record.", "{}",
                          Error::WithPayload("canceling statement due to statement timeout", db::PostgresError{"57014"})),
       503, "The database took too long to answer, please try again later."},
      {"another PostgreSQL error", Error::WithPayload("duplicate key", db::PostgresError{"23505"}), 400,
       "Something went wrong while processing your request."},
      // SQLite's time-outs keep their replies.
      {"SQLite busy", Error::WithPayload("database is locked", db::SqliteError{5, 5}), 400,
       "Something went wrong while processing your request."},
      {"SQLite read cut off at the query timeout", Error::WithPayload("interrupted", db::SqliteError{9, 9}, db::ErrQueryTimeout),
       400, "Something went wrong while processing your request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiError api = ToApiError(c.err);
    EXPECT_EQ(api.status, c.status);
    EXPECT_EQ(api.message, c.message);
    EXPECT_EQ(api.data, "{}");
  }
}

TEST(ErrorKind, EachKindHasItsStatusAndDefaultMessage) {
  struct Case {
    ErrorKind kind;
    int status;
    const char* message;
  } cases[] = {
      {ErrorKind::kBadRequest, 400, "Something went wrong while processing your request."},
      {ErrorKind::kUnauthorized, 401, "Missing or invalid authentication."},
      {ErrorKind::kForbidden, 403, "You are not allowed to perform this request."},
      {ErrorKind::kNotFound, 404, "The requested resource wasn't found."},
      {ErrorKind::kRequestEntityTooLarge, 413, "Request entity too large."},
      {ErrorKind::kTooManyRequests, 429, "Too Many Requests."},
      {ErrorKind::kInternal, 500, "Something went wrong while processing your request."},
      {ErrorKind::kServiceUnavailable, 503, "The service is unavailable, please try again later."},
  };
  const Error inner = Error::New("the cause");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ApiError api = ToApiError(NewError(c.kind, "", "{}", inner));
    EXPECT_EQ(api.status, c.status);
    EXPECT_EQ(api.message, c.message);
    EXPECT_TRUE(Is(NewError(c.kind, "", "{}", inner), inner));
    EXPECT_EQ(ToApiError(NewError(c.kind, "own text")).message, "Own text.");
  }
}

// Statements that PostgreSQL itself cuts off at statement_timeout: a read at the query timeout,
// and a write under a timeout of its own.
TEST(ToApiError, StatementTimeoutOfThePostgresServer) {
  if (testing_util::PostgresTestDb::ServerUrl().empty()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  testing_util::PostgresTestDb pg;
  ASSERT_EQ(pg.error(), "");
  db::Options o;
  o.url = pg.url();
  o.maxOpen = 2;
  o.queryTimeout = std::chrono::milliseconds(200);
  auto opened = db::Database::Open(o);
  ASSERT_THAT(opened, testing_util::IsOk());
  db::Database& data = **opened;
  const Error errs[] = {
      data.Read([](db::Conn& c) { return c.Exec("SELECT pg_sleep(5)"); }),
      data.Write([](db::Tx& tx) -> Error {
        if (Error e = tx.Exec("SET LOCAL statement_timeout = 200")) return e;
        return tx.Exec("SELECT pg_sleep(5)");
      }),
  };
  for (const Error& err : errs) {
    SCOPED_TRACE(err.Text());
    ASSERT_TRUE(err);
    Request req;
    req.method = "GET";
    RequestEvent ev(req);
    WriteErrorReply(ev, err);
    EXPECT_EQ(ev.Status(), 503);
    EXPECT_EQ(ev.reply().body,
              "{\"data\":{},\"message\":\"The database took too long to answer, please try again later.\","
              "\"status\":503}\n");
  }
  EXPECT_THAT(data.Read([](db::Conn& c) { return c.Exec("SELECT 1"); }), testing_util::IsOk());
}

// The program's phase endpoints answer {"message":...} with the error's text as it is.
TEST(WriteErrorReply, MessageOnlyBody) {
  Request req;
  req.method = "POST";
  RequestEvent ev(req);
  const Error cause = Error::New("direct fetch failed: <x> & y");
  Error err = NewMessageOnlyError(ErrorKind::kBadRequest, cause);
  EXPECT_TRUE(Is(err, cause));
  WriteErrorReply(ev, err);
  EXPECT_EQ(ev.Status(), 400);
  EXPECT_EQ(ev.reply().headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(ev.reply().body, "{\"message\":\"direct fetch failed: \\u003cx\\u003e \\u0026 y\"}\n");
}

TEST(WriteErrorReply, BodyAndFirstStatusWins) {
  Request req;
  req.method = "GET";
  {
    RequestEvent ev(req);
    WriteErrorReply(ev, NewBadRequestError("a & b < c", R"({"f":{"code":"x"}})"));
    EXPECT_EQ(ev.Status(), 400);
    EXPECT_EQ(ev.reply().headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(ev.reply().body,
              "{\"data\":{\"f\":{\"code\":\"x\"}},\"message\":\"A \\u0026 b \\u003c c.\",\"status\":400}\n");
  }
  {
    RequestEvent ev(req);
    (void)ev.NoContent(204);
    WriteErrorReply(ev, NewNotFoundError());
    EXPECT_EQ(ev.Status(), 204);
    EXPECT_EQ(ev.reply().body, "");
  }
  req.method = "HEAD";
  {
    RequestEvent ev(req);
    WriteErrorReply(ev, NewNotFoundError());
    EXPECT_EQ(ev.Status(), 404);
    EXPECT_EQ(ev.reply().body, "");
  }
}

}  // namespace
}  // namespace ormund::http

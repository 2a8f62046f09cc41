// The error reply: every error that reaches the HTTP layer (returned by a handler or a step of the
// request chain, or answered by a handler itself) is answered through WriteErrorReply, the one place
// where errors become statuses:
//   - an error that is or wraps an ApiError (made by NewError, NewApiError and the helpers below)
//     keeps its status, message, data and body shape;
//   - one that is or wraps db::ErrNoRows, ErrNotExist or a sentinel given to
//     RegisterNotFoundError becomes 404 "The requested resource wasn't found.";
//   - one that is or wraps db::ErrConnectionLost (the database server went away or refused the
//     connection) becomes 503 "The database is unavailable, please try again later.", also
//     when a handler has already wrapped it in a reply of its own: the request may succeed
//     again once the server is back, which no 4xx or 500 says;
//   - one that carries PostgreSQL's SQLSTATE 57014 (a statement cut off by statement_timeout,
//     db::ErrQueryTimeout among them, or cancelled on the server) becomes 503 "The database took
//     too long to answer, please try again later.", on the same terms; SQLite's errors, its
//     busy time-out and its interrupted reads included, are not affected;
//   - any other becomes 400 "Something went wrong while processing your request.".
// In the last two cases "data" comes from the error's field errors (see RegisterFieldErrors), else
// it is {}. A new kind of error that needs another status carries an ApiError, or is registered
// here; nothing else maps errors to statuses.
// Thread-safe: the registrations are meant for start-up; everything else is a pure function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ormund/util/error.h"

namespace ormund::http {

class RequestEvent;

// The host's error kinds. Each maps to one status and one default message, in the table kKinds of
// errors.cpp beside this enum's only reader; a new kind needs a new row there.
enum class ErrorKind {
  kBadRequest,             // 400 "Something went wrong while processing your request."
  kUnauthorized,           // 401 "Missing or invalid authentication."
  kForbidden,              // 403 "You are not allowed to perform this request."
  kNotFound,               // 404 "The requested resource wasn't found."
  kRequestEntityTooLarge,  // 413 "Request entity too large."
  kTooManyRequests,        // 429 "Too Many Requests."
  kInternal,               // 500 "Something went wrong while processing your request."
  kServiceUnavailable,     // 503 "The service is unavailable, please try again later."
};

// The payload of an error reply. The Error that carries it has the message as its text.
struct ApiError {
  // The body of the reply: {"data":...,"message":...,"status":...}, or {"message":...} alone (the
  // program's phase endpoints, whose message is the error text as it is).
  enum class Body { kStandard, kMessageOnly };
  int status = 400;
  std::string message;      // already normalised (kStandard)
  std::string data = "{}";  // a JSON object text (kStandard)
  Body body = Body::kStandard;
};

// Trims white space, upper-cases the first letter and ends the text with "." unless it ends with
// ".", "?" or "!". An empty message becomes the status's reason phrase first.
std::string NormalizeMessage(std::string_view message, int status);

// An error reply error with the normalised message, data (a JSON object text) and an inner error
// kept reachable (it shows as "details" in the request log, never to the client).
Error NewApiError(int status, std::string_view message, std::string data = "{}",
                  const Error& inner = Error());
// An error of the given kind; an empty message gives the kind's default text.
Error NewError(ErrorKind kind, std::string_view message = "", std::string data = "{}",
               const Error& inner = Error());
// The reply {"message":"<err's text>"} with the kind's status, err kept reachable.
Error NewMessageOnlyError(ErrorKind kind, const Error& err);
// The standard replies (NewError of each kind); an empty message gives the default text shown beside each.
Error NewBadRequestError(std::string_view message = "", std::string data = "{}",
                         const Error& inner = Error());  // 400 "Something went wrong while processing your request."
Error NewUnauthorizedError(std::string_view message = "", const Error& inner = Error());  // 401 "Missing or invalid authentication."
Error NewForbiddenError(std::string_view message = "", const Error& inner = Error());  // 403 "You are not allowed to perform this request."
Error NewNotFoundError(std::string_view message = "", const Error& inner = Error());  // 404 "The requested resource wasn't found."
Error NewRequestEntityTooLargeError(std::string_view message = "", const Error& inner = Error());  // 413 "Request entity too large."
Error NewTooManyRequestsError(std::string_view message = "", const Error& inner = Error());  // 429 "Too Many Requests."
Error NewInternalServerError(std::string_view message = "", const Error& inner = Error());  // 500 "Something went wrong while processing your request."
Error NewServiceUnavailableError(std::string_view message = "", const Error& inner = Error());  // 503 "The service is unavailable, please try again later."

// A file or directory that does not exist (the file replies wrap it).
inline const Error ErrNotExist = Error::New("file does not exist");
// The body was larger than the request's limit (ReadBody wraps it in the 413 error reply).
inline const Error ErrBodyTooLarge = Error::New("http: request body too large");

// Errors that are (or wrap) sentinel become 404 replies. Call at start-up.
void RegisterNotFoundError(const Error& sentinel);
// A function that finds field errors in an error and gives them as a JSON object text; used for
// the "data" of converted errors. Call at start-up; the last one registered wins.
void RegisterFieldErrors(std::function<std::optional<std::string>(const Error&)> fn);

// What an error becomes as a reply.
ApiError ToApiError(const Error& err);

// Answers the request with the error reply: nothing when the reply has already started; else
// "Content-Type: application/json" (unless set), the status, and the object
// {"data":...,"message":...,"status":...} followed by "\n" (no body for HEAD; never picked).
void WriteErrorReply(RequestEvent& ev, const Error& err);

}  // namespace ormund::http

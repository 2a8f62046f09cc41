/*
 * Turns errors into HTTP error replies. The New* helpers build an ApiError payload, taking the
 * status and default message from the kind's kKinds row and normalising the message, and attach it
 * to an Error. ToApiError maps any error to a payload. It checks database outages first, then an
 * attached ApiError, then the built-in and registered not-found errors, and fills data from the
 * registered field-error function. WriteErrorReply writes that payload as JSON. Registrations and
 * ToApiError share one process-wide registry behind a mutex.
 */
#include "ormund/http/errors.h"

#include <iterator>
#include <mutex>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/http/request_event.h"
#include "ormund/http/status.h"
#include "ormund/util/json.h"

namespace ormund::http {

namespace {

// notFound only grows; fieldErrors is replaced by each RegisterFieldErrors call.
struct Registry {
  std::mutex mu;
  std::vector<Error> notFound;
  std::function<std::optional<std::string>(const Error&)> fieldErrors;
};

Registry& registry() {
  // A function-local static is built on first use, and the language runs its initialisation once
  // even with concurrent callers.
  static Registry r;
  return r;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A blank message falls back to the kind's default and empty data to {}. With an empty fallback
// (NewApiError), NormalizeMessage substitutes the status's reason phrase. The Error's text equals
// the normalised message.
Error make(int status, std::string_view message, std::string_view fallback, std::string data,
           const Error& inner) {
  ApiError e;
  e.status = status;
  e.message = NormalizeMessage(message.empty() ? fallback : message, status);
  e.data = data.empty() ? "{}" : std::move(data);
  // Copied because e, which holds the message, is moved into the payload on the next line.
  std::string text = e.message;
  return Error::WithPayload(std::move(text), std::move(e), inner);
}

constexpr std::string_view kSomethingWrong = "Something went wrong while processing your request.";
constexpr std::string_view kNotFound = "The requested resource wasn't found.";
// PostgreSQL's SQLSTATE for a statement cut off by statement_timeout (or cancelled on the server).
constexpr std::string_view kStatementCancelled = "57014";

// What each ErrorKind becomes: one row per kind, in the order of the enum.
struct KindReply {
  ErrorKind kind;
  int status;
  std::string_view message;
};
// replyOf indexes this table by the enum's value, so rows must follow the enum's order; the
// static_assert below checks both order and count at compile time.
constexpr KindReply kKinds[] = {
    {ErrorKind::kBadRequest, 400, kSomethingWrong},
    {ErrorKind::kUnauthorized, 401, "Missing or invalid authentication."},
    {ErrorKind::kForbidden, 403, "You are not allowed to perform this request."},
    {ErrorKind::kNotFound, 404, kNotFound},
    {ErrorKind::kRequestEntityTooLarge, 413, "Request entity too large."},
    {ErrorKind::kTooManyRequests, 429, "Too Many Requests."},
    {ErrorKind::kInternal, 500, kSomethingWrong},
    {ErrorKind::kServiceUnavailable, 503, "The service is unavailable, please try again later."},
};

constexpr bool kindsInOrder() {
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(kindsInOrder() && std::size(kKinds) == static_cast<size_t>(ErrorKind::kServiceUnavailable) + 1,
              "every ErrorKind has its row in kKinds, in the enum's order");

const KindReply& replyOf(ErrorKind kind) { return kKinds[static_cast<size_t>(kind)]; }

}  // namespace

std::string NormalizeMessage(std::string_view message, int status) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view m = trim(message);
  // For example, "  bad input " becomes "Bad input.", and a blank message with status 404 takes
  // the reason phrase from StatusText.
  if (m.empty()) m = trim(StatusText(status));
  std::string out(m);
  // When both the message and the reason phrase are blank, the result stays empty with no "."
  // added.
  if (out.empty()) return out;
  // Only an ASCII lower-case first byte is upper-cased (minus 32 maps 'a'..'z' to 'A'..'Z'); any
  // other first byte, UTF-8 included, is kept.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  char last = out.back();
  if (last != '.' && last != '?' && last != '!') out += '.';
  return out;
}

Error NewApiError(int status, std::string_view message, std::string data, const Error& inner) {
  return make(status, message, "", std::move(data), inner);
}
Error NewError(ErrorKind kind, std::string_view message, std::string data, const Error& inner) {
  const KindReply& k = replyOf(kind);
  return make(k.status, message, k.message, std::move(data), inner);
}
// Unlike make, the text is neither normalised nor defaulted and data stays {}; the body will carry
// only err's own text.
Error NewMessageOnlyError(ErrorKind kind, const Error& err) {
  ApiError e;
  e.status = replyOf(kind).status;
  e.message = err.Text();
  e.body = ApiError::Body::kMessageOnly;
  return Error::WithPayload(err.Text(), std::move(e), err);
}
Error NewBadRequestError(std::string_view message, std::string data, const Error& inner) {
  return NewError(ErrorKind::kBadRequest, message, std::move(data), inner);
}
Error NewUnauthorizedError(std::string_view message, const Error& inner) {
  return NewError(ErrorKind::kUnauthorized, message, "{}", inner);
}
Error NewForbiddenError(std::string_view message, const Error& inner) {
  return NewError(ErrorKind::kForbidden, message, "{}", inner);
}
Error NewNotFoundError(std::string_view message, const Error& inner) {
  return NewError(ErrorKind::kNotFound, message, "{}", inner);
}
Error NewRequestEntityTooLargeError(std::string_view message, const Error& inner) {
  return NewError(ErrorKind::kRequestEntityTooLarge, message, "{}", inner);
}
Error NewTooManyRequestsError(std::string_view message, const Error& inner) {
  return NewError(ErrorKind::kTooManyRequests, message, "{}", inner);
}
Error NewInternalServerError(std::string_view message, const Error& inner) {
  return NewError(ErrorKind::kInternal, message, "{}", inner);
}

Error NewServiceUnavailableError(std::string_view message, const Error& inner) {
  return NewError(ErrorKind::kServiceUnavailable, message, "{}", inner);
}

// Duplicates are kept; ToApiError checks each entry.
void RegisterNotFoundError(const Error& sentinel) {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.notFound.push_back(sentinel);
}

void RegisterFieldErrors(std::function<std::optional<std::string>(const Error&)> fn) {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.fieldErrors = std::move(fn);
}

ApiError ToApiError(const Error& err) {
  // The database's own troubles: the same request may well succeed later, which no 4xx or 500 says.
  auto unavailable = [](const char* message) {
    ApiError out;
    out.status = replyOf(ErrorKind::kServiceUnavailable).status;
    out.message = message;
    return out;
  };
  // These checks come before the ApiError one, so a lost connection or statement timeout wrapped
  // in a handler's own reply still becomes 503.
  if (Is(err, db::ErrConnectionLost)) return unavailable("The database is unavailable, please try again later.");
  // Only a PostgresError with SQLSTATE 57014 matches; errors without a PostgresError, SQLite's
  // among them, fall through.
  if (const db::PostgresError* pg = As<db::PostgresError>(err); pg && pg->sqlstate == kStatementCancelled) {
    return unavailable("The database took too long to answer, please try again later.");
  }
  if (const ApiError* api = As<ApiError>(err)) return *api;
  auto& r = registry();
  std::function<std::optional<std::string>(const Error&)> fieldErrors;
  // The built-in not-found errors need no lock. The registered sentinels and a copy of the
  // field-error function are read under the lock, so the function then runs without holding it.
  bool notFound = Is(err, db::ErrNoRows) || Is(err, ErrNotExist);
  {
    std::lock_guard<std::mutex> l(r.mu);
    for (const Error& s : r.notFound) notFound = notFound || Is(err, s);
    fieldErrors = r.fieldErrors;
  }
  const KindReply& k = replyOf(notFound ? ErrorKind::kNotFound : ErrorKind::kBadRequest);
  ApiError out;
  out.status = k.status;
  out.message = std::string(k.message);
  // data stays {}, ApiError's default, when no function is registered or it returns nothing.
  if (fieldErrors) {
    if (auto data = fieldErrors(err)) out.data = *data;
  }
  return out;
}

void WriteErrorReply(RequestEvent& ev, const Error& err) {
  // Once the reply has started, its status and headers can no longer change, so the error is not
  // written.
  if (ev.Started()) return;
  ApiError api = ToApiError(err);
  if (!ev.ResponseHeaders().Has("Content-Type")) ev.ResponseHeaders().Set("Content-Type", "application/json");
  // A HEAD request gets the status and headers with no body.
  if (ev.IsHead()) {
    ev.WriteStatus(api.status);
    return;
  }
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  if (api.body == ApiError::Body::kMessageOnly) {
    w.Key("message").String(api.message);
  } else {
    // data is inserted as raw JSON, so it must already be an object text; an empty one is written
    // as {}.
    w.Key("data").Raw(api.data.empty() ? "{}" : api.data);
    w.Key("message").String(api.message);
    w.Key("status").Int(api.status);
  }
  w.EndObject();
  body += '\n';
  ev.WriteBody(api.status, std::move(body));
}

}  // namespace ormund::http

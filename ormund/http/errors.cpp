#include "ormund/http/errors.h"

#include <mutex>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/http/request_event.h"
#include "ormund/http/status.h"
#include "ormund/util/json.h"

namespace ormund::http {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<Error> notFound;
  std::function<std::optional<std::string>(const Error&)> fieldErrors;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Error make(int status, std::string_view message, std::string_view fallback, std::string data,
           const Error& inner) {
  ApiError e;
  e.status = status;
  e.message = NormalizeMessage(message.empty() ? fallback : message, status);
  e.data = data.empty() ? "{}" : std::move(data);
  std::string text = e.message;
  return Error::WithPayload(std::move(text), std::move(e), inner);
}

constexpr std::string_view kSomethingWrong = "Something went wrong while processing your request.";
constexpr std::string_view kNotFound = "The requested resource wasn't found.";

}  // namespace

std::string NormalizeMessage(std::string_view message, int status) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view m = trim(message);
  if (m.empty()) m = trim(StatusText(status));
  std::string out(m);
  if (out.empty()) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  char last = out.back();
  if (last != '.' && last != '?' && last != '!') out += '.';
  return out;
}

Error NewApiError(int status, std::string_view message, std::string data, const Error& inner) {
  return make(status, message, "", std::move(data), inner);
}
Error NewBadRequestError(std::string_view message, std::string data, const Error& inner) {
  return make(400, message, kSomethingWrong, std::move(data), inner);
}
Error NewUnauthorizedError(std::string_view message, const Error& inner) {
  return make(401, message, "Missing or invalid authentication.", "{}", inner);
}
Error NewForbiddenError(std::string_view message, const Error& inner) {
  return make(403, message, "You are not allowed to perform this request.", "{}", inner);
}
Error NewNotFoundError(std::string_view message, const Error& inner) {
  return make(404, message, kNotFound, "{}", inner);
}
Error NewRequestEntityTooLargeError(std::string_view message, const Error& inner) {
  return make(413, message, "Request entity too large.", "{}", inner);
}
Error NewTooManyRequestsError(std::string_view message, const Error& inner) {
  return make(429, message, "Too Many Requests.", "{}", inner);
}
Error NewInternalServerError(std::string_view message, const Error& inner) {
  return make(500, message, kSomethingWrong, "{}", inner);
}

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
  if (const ApiError* api = As<ApiError>(err)) return *api;
  auto& r = registry();
  std::function<std::optional<std::string>(const Error&)> fieldErrors;
  bool notFound = Is(err, db::ErrNoRows) || Is(err, ErrNotExist);
  {
    std::lock_guard<std::mutex> l(r.mu);
    for (const Error& s : r.notFound) notFound = notFound || Is(err, s);
    fieldErrors = r.fieldErrors;
  }
  ApiError out;
  out.status = notFound ? 404 : 400;
  out.message = std::string(notFound ? kNotFound : kSomethingWrong);
  if (fieldErrors) {
    if (auto data = fieldErrors(err)) out.data = *data;
  }
  return out;
}

void WriteErrorReply(RequestEvent& ev, const Error& err) {
  if (ev.Started()) return;
  ApiError api = ToApiError(err);
  if (!ev.ResponseHeaders().Has("Content-Type")) ev.ResponseHeaders().Set("Content-Type", "application/json");
  if (ev.IsHead()) {
    ev.WriteStatus(api.status);
    return;
  }
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("data").Raw(api.data.empty() ? "{}" : api.data);
  w.Key("message").String(api.message);
  w.Key("status").Int(api.status);
  w.EndObject();
  body += '\n';
  ev.WriteBody(api.status, std::move(body));
}

}  // namespace ormund::http

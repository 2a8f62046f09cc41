/*
 * Builds the JSON data of validation errors, and the authorization checks that routes run before
 * their work.
 */
#include "ormund/apis/detail/api_errors.h"

#include "ormund/http/errors.h"
#include "ormund/http/request_event.h"
#include "ormund/records/field.h"
#include "ormund/util/json.h"

namespace ormund::apis::detail {

std::string FieldErrorsJSON(const std::map<std::string, records::FieldError>& fields) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, fe] : fields) {
    w.Key(name).BeginObject();
    // Empty codes and messages get a generic default, so every field entry has both.
    w.Key("code").String(fe.code.empty() ? "validation_invalid_value" : fe.code);
    w.Key("message").String(http::NormalizeMessage(fe.message.empty() ? "Invalid value." : fe.message, 400));
    if (!fe.params.empty()) {
      w.Key("params").BeginObject();
      for (const auto& [k, v] : fe.params) {
        w.Key(k);
        // A parameter holds either text or an int64; anything that is not text is written as a
        // number.
        if (auto* s = std::get_if<std::string>(&v)) {
          w.String(*s);
        } else {
          w.Int(std::get<int64_t>(v));
        }
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

std::optional<std::string> FieldErrorsData(const Error& err) {
  // Only a ValidationErrors yields data; any other error yields nullopt.
  if (auto* v = As<records::ValidationErrors>(err)) return FieldErrorsJSON(v->fields);
  return std::nullopt;
}

Error RequireSuperuser(const http::RequestEvent& ev) {
  // The anonymous case is tested first, so a missing token is 401 and only an account that is not
  // a superuser gets 403.
  if (ev.auth.empty()) {
    return http::NewUnauthorizedError("The request requires valid superuser authorization token.");
  }
  if (!ev.auth.IsSuperuser()) {
    return http::NewForbiddenError("The authorized record is not allowed to perform this action.");
  }
  return Error();
}

Error RequireAuth(const http::RequestEvent& ev) {
  if (ev.auth.empty()) {
    return http::NewUnauthorizedError("The request requires valid record authorization token.");
  }
  return Error();
}

}  // namespace ormund::apis::detail

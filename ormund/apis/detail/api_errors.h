// Private to ormund/apis; include the Bind*Api headers instead.
// Error replies shared by the API routes: field errors as reply data, and the superuser checks of
// the management routes.
// Threads: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ormund/util/error.h"

namespace ormund::http {
class RequestEvent;
}
namespace ormund::records {
struct FieldError;
struct ValidationErrors;
}  // namespace ormund::records

namespace ormund::apis::detail {

// {"field":{"code":...,"message":...,"params":{...}}, ...}: messages normalised (capital first
// letter, final full stop), "params" only when there are any.
std::string FieldErrorsJSON(const std::map<std::string, records::FieldError>& fields);
// The field errors an error carries (a failed save's validation error), or nullopt.
std::optional<std::string> FieldErrorsData(const Error& err);

// The management routes: 401 "The request requires valid superuser authorization token." for an
// anonymous client, 403 "The authorized record is not allowed to perform this action." for another
// account; empty for a superuser.
Error RequireSuperuser(const http::RequestEvent& ev);
// 401 "The request requires valid record authorization token." without an account.
Error RequireAuth(const http::RequestEvent& ev);

}  // namespace ormund::apis::detail

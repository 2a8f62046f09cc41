// Private to ormund/apis; include the Bind*Api headers instead.
// RequestInfo: what access rules and filters may read of a request (@request.auth.*,
// @request.query.*, @request.headers.*, @request.body.*, @request.method, @request.context).
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace ormund::http {
class RequestEvent;
}
namespace ormund::records {
class Record;
}

namespace ormund::apis::detail {

struct RequestInfo {
  std::shared_ptr<const records::Record> auth;  // null: anonymous
  std::string method;                           // upper case
  std::string context = "default";
  std::map<std::string, std::string> query;     // first value of each parameter
  std::map<std::string, std::string> headers;   // names lower case, "-" as "_"
  nlohmann::json body = nlohmann::json::object();  // the submitted data (create, update)

  bool IsSuperuser() const;
  // The account's id, "" when anonymous.
  std::string AuthId() const;
};

RequestInfo MakeRequestInfo(const http::RequestEvent& ev);

}  // namespace ormund::apis::detail

// Private to ormund/apis; include the Bind*Api headers instead.
// RequestInfo: what access rules and filters may read of a request (@request.auth.*,
// @request.query.*, @request.headers.*, @request.body.*, @request.method, @request.context).
// Query parameters and headers are read from the request only when a rule asks for them.
// Threads: a RequestInfo belongs to the request's thread, like the event it borrows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  const nlohmann::json* body = nullptr;         // the submitted data (create, update); borrowed
  const http::RequestEvent* event = nullptr;    // query and headers; borrowed

  bool IsSuperuser() const;
  // The account's id, "" when anonymous.
  std::string AuthId() const;
  // The first value of a query parameter; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The first header whose name, lower-cased with "-" read as "_", is name.
  std::optional<std::string> Header(std::string_view name) const;
};

// The info of a request; ev must outlive it.
RequestInfo MakeRequestInfo(const http::RequestEvent& ev);

}  // namespace ormund::apis::detail

// RequestInfo: what access rules and filters may read of a request (@request.auth.*,
// @request.query.*, @request.headers.*, @request.body.*, @request.method, @request.context).
// The HTTP layer fills it (query parameters and headers through lookups that read the request only
// when a rule asks for them); realtime fills it without a request.
// Threads: a RequestInfo belongs to the request's thread, like what it borrows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ormund::records {
class Record;
}

namespace ormund::query {

struct RequestInfo {
  // A value by name, nullopt when absent.
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  std::shared_ptr<const records::Record> auth;  // null: anonymous
  std::string method;                           // upper case
  std::string context = "default";
  const nlohmann::json* body = nullptr;         // the submitted data (create, update); borrowed
  Lookup query;                                 // query parameters (first value); empty: none
  Lookup header;                                // headers by name lower-cased, "-" as "_"; empty: none

  bool IsSuperuser() const;
  // The account's id, "" when anonymous.
  std::string AuthId() const;
  std::optional<std::string> Query(std::string_view name) const {
    return query ? query(name) : std::nullopt;
  }
  std::optional<std::string> Header(std::string_view name) const {
    return header ? header(name) : std::nullopt;
  }
};

}  // namespace ormund::query

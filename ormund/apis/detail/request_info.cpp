/*
 * Builds a query::RequestInfo from an HTTP request event. It holds the authenticated record, the
 * upper-cased method, and lookups for query parameters and headers. The lookups capture a pointer
 * to ev and read the live request on each call, so they are valid only while ev lives.
 */
#include "ormund/apis/detail/request_info.h"

#include <cctype>

#include "ormund/auth/authenticate.h"
#include "ormund/http/request_event.h"
#include "ormund/records/record.h"

namespace ormund::apis::detail {

query::RequestInfo MakeRequestInfo(const http::RequestEvent& ev) {
  query::RequestInfo info;
  info.auth = auth::AuthRecord(ev);
  info.method = ev.Method();
  // Normalizes the method: "get" becomes "GET".
  for (char& c : info.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const http::RequestEvent* event = &ev;
  info.query = [event](std::string_view name) -> std::optional<std::string> {
    if (!event->HasQuery(name)) return std::nullopt;
    return event->QueryValue(name);
  };
  // Each header key is lower-cased, with '-' turned into '_', before it is compared to name, which
  // is not changed. So "Content-Type" matches "content_type" but never "Content-Type". The first
  // match wins.
  info.header = [event](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : event->request().headers.All()) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; i++) {
        char c = key[i] == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
        same = c == name[i];
      }
      if (same) return std::string(value);
    }
    return std::nullopt;
  };
  return info;
}

}  // namespace ormund::apis::detail

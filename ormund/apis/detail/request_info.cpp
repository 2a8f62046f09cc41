#include "ormund/apis/detail/request_info.h"

#include <cctype>

#include "ormund/auth/authenticate.h"
#include "ormund/core/auth.h"
#include "ormund/http/request_event.h"
#include "ormund/records/record.h"

namespace ormund::apis::detail {

bool RequestInfo::IsSuperuser() const {
  return auth && auth->collection().name == core::kSuperusers;
}

std::string RequestInfo::AuthId() const { return auth ? auth->Id() : std::string(); }

std::optional<std::string> RequestInfo::Query(std::string_view name) const {
  if (!event || !event->HasQuery(name)) return std::nullopt;
  return event->QueryValue(name);
}

std::optional<std::string> RequestInfo::Header(std::string_view name) const {
  if (!event) return std::nullopt;
  for (const auto& [key, value] : event->request().headers.All()) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; i++) {
      char c = key[i] == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
      same = c == name[i];
    }
    if (same) return value;
  }
  return std::nullopt;
}

RequestInfo MakeRequestInfo(const http::RequestEvent& ev) {
  RequestInfo info;
  info.auth = auth::AuthRecord(ev);
  info.method = ev.Method();
  for (char& c : info.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  info.event = &ev;
  return info;
}

}  // namespace ormund::apis::detail

#include "ormund/apis/detail/request_info.h"

#include <cctype>

#include "ormund/auth/authenticate.h"
#include "ormund/core/auth.h"
#include "ormund/http/path.h"
#include "ormund/http/request_event.h"
#include "ormund/records/record.h"

namespace ormund::apis::detail {

bool RequestInfo::IsSuperuser() const {
  return auth && auth->collection().name == core::kSuperusers;
}

std::string RequestInfo::AuthId() const { return auth ? auth->Id() : std::string(); }

RequestInfo MakeRequestInfo(const http::RequestEvent& ev) {
  RequestInfo info;
  info.auth = auth::AuthRecord(ev);
  info.method = ev.Method();
  for (char& c : info.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The raw query again: every parameter's first value.
  std::string_view q = ev.request().rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    auto key = http::QueryUnescape(part.substr(0, eq));
    if (!key.ok() || key->empty() || info.query.count(*key)) continue;
    auto val = http::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                : part.substr(eq + 1));
    if (!val.ok()) continue;
    info.query.emplace(std::move(*key), std::move(*val));
  }
  for (const auto& [name, value] : ev.request().headers.All()) {
    std::string key;
    key.reserve(name.size());
    for (char c : name) {
      key += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    info.headers.emplace(std::move(key), value);  // the first of repeated headers
  }
  return info;
}

}  // namespace ormund::apis::detail

/*
 * Reads the paging parameters from the query string and wraps a page of items in the list reply
 * object.
 */
#include "ormund/apis/detail/list_query.h"

#include <algorithm>

#include "ormund/apis/detail/params.h"
#include "ormund/http/errors.h"
#include "ormund/http/request_event.h"
#include "ormund/util/json.h"

namespace ormund::apis::detail {

Result<ListParams> ReadListParams(const http::RequestEvent& ev) {
  ListParams p;
  auto page = IntParam(ev, "page", 1);
  // A malformed value becomes a 400 with an empty message and data, wrapping the parse error.
  if (!page.ok()) return http::NewBadRequestError("", "{}", page.error());
  auto perPage = IntParam(ev, "perPage", kDefaultPerPage);
  if (!perPage.ok()) return http::NewBadRequestError("", "{}", perPage.error());
  auto skip = BoolParam(ev, "skipTotal", false);
  if (!skip.ok()) return http::NewBadRequestError("", "{}", skip.error());
  p.page = *page <= 0 ? 1 : *page;
  // Out-of-range values are bounded rather than refused: perPage=0 gives the default, and a
  // perPage above kMaxPerPage is capped.
  p.perPage = *perPage <= 0 ? kDefaultPerPage : std::min(*perPage, kMaxPerPage);
  p.skipTotal = *skip;
  p.filter = ev.QueryValue("filter");
  p.sort = ev.QueryValue("sort");
  return p;
}

std::string ListEnvelope(const std::string& itemsJSON, const ListParams& p, int64_t total) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("items").Raw(itemsJSON);
  w.Key("page").Int(p.page).Key("perPage").Int(p.perPage);
  if (total < 0) {
    w.Key("totalItems").Int(-1).Key("totalPages").Int(-1);
  } else {
    // Rounds up: 61 items at 30 per page give (61+29)/30 = 3 pages; 0 items give 0.
    w.Key("totalItems").Int(total).Key("totalPages").Int((total + p.perPage - 1) / p.perPage);
  }
  w.EndObject();
  return out;
}

}  // namespace ormund::apis::detail

// The administration dashboard: GET /_/{path...} serves the embedded web app (dashboard_assets.h).
//   - "/_/" (and "/_/index.html") is the app's page: "Cache-Control: no-cache", so a new binary's
//     page is picked up at once; every other file has a content-hashed name and gets
//     "Cache-Control: max-age=1209600, stale-while-revalidate=86400";
//   - a Content-Security-Policy that allows only the dashboard's own scripts, styles and API
//     (set unless a handler before it set one);
//   - the gzip variant when the client accepts gzip ("Vary: Accept-Encoding"); ETag and
//     If-None-Match give 304; HEAD gets no body; a missing file is the 404 "File not found.".
//   - "/_" redirects to "/_/".
// Callers: NewRouter. Thread-safe: reads static data only.
#pragma once

#include <string_view>

namespace ormund::http {
class Router;
}

namespace ormund::apis {

// The policy the dashboard's replies carry unless one is already set.
inline constexpr std::string_view kDashboardCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self'; frame-src 'self'; object-src 'none'; "
    "base-uri 'self'; form-action 'self'; frame-ancestors 'self'";

void BindDashboard(http::Router& router);

}  // namespace ormund::apis

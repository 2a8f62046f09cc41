/*
 * Serves the embedded dashboard under /_/: serve maps the path to an asset from DashboardAssets,
 * sets the security, cache, Vary and ETag headers, and answers 304 when If-None-Match matches.
 * Otherwise it sends the gzip or plain bytes, or only the headers for HEAD. acceptsGzip and
 * noneMatchHits split their headers on commas with trim. The gzip choice has to come before the
 * ETag, since the compressed variant gets a tag of its own.
 */
#include "ormund/apis/dashboard.h"

#include <string>

#include "ormund/apis/dashboard_assets.h"
#include "ormund/http/errors.h"
#include "ormund/http/headers.h"
#include "ormund/http/request_event.h"
#include "ormund/http/router.h"
#include "ormund/http/static_files.h"

namespace ormund::apis {

namespace {

constexpr std::string_view kLongCache = "max-age=1209600, stale-while-revalidate=86400";

// Strips only spaces and tabs, the whitespace allowed around the items of an HTTP header list.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the Accept-Encoding values admit gzip (or "*") with a quality above 0.
bool acceptsGzip(const http::RequestEvent& ev) {
  for (std::string_view value : ev.request().headers.Values("Accept-Encoding")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      auto semi = item.find(';');
      std::string_view coding = trim(item.substr(0, semi));
      if (!http::EqualFold(coding, "gzip") && coding != "*") continue;
      if (semi == std::string_view::npos) return true;
      std::string_view params = trim(item.substr(semi + 1));
      // A q value admits unless it is all zeros and dots: "gzip;q=0.5" finds '5' and returns true,
      // while "gzip;q=0" skips to the next item; any other parameter admits.
      if (params.size() > 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        std::string_view q = trim(params.substr(2));
        // "0", "0.", "0.0", "0.00", "0.000" refuse; anything else admits.
        bool zero = !q.empty() && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos;
        if (!zero) return true;
        continue;
      }
      return true;
    }
  }
  return false;
}

// If-None-Match with a weak comparison: true when one of its tags (or "*") matches.
bool noneMatchHits(const http::RequestEvent& ev, std::string_view etag) {
  std::string_view inm = ev.Header("If-None-Match");
  while (!inm.empty()) {
    auto comma = inm.find(',');
    std::string_view tag = trim(inm.substr(0, comma));
    inm = comma == std::string_view::npos ? std::string_view() : inm.substr(comma + 1);
    if (tag == "*") return true;
    // Weak comparison: a W/ prefix is dropped before comparing, so W/"x" matches the tag "x".
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

const DashboardAsset* findAsset(std::string_view name) {
  for (const auto& a : DashboardAssets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Error serve(http::RequestEvent& ev) {
  std::string name = ev.PathValue("path");
  // A request for "/_/" gives an empty path and gets index.html, the only file served with
  // no-cache.
  const bool root = name.empty() || name == "index.html";
  if (root) name = "index.html";
  const DashboardAsset* asset = findAsset(name);
  if (!asset) return http::NewNotFoundError("File not found.", http::ErrNotExist);

  auto& h = ev.ResponseHeaders();
  if (!h.Has("Content-Security-Policy")) h.Set("Content-Security-Policy", kDashboardCSP);
  h.Set("Cache-Control", root ? std::string_view("no-cache") : kLongCache);
  // Keeps a Vary set earlier and appends to it.
  h.Set("Vary", h.Has("Vary") ? std::string(h.Get("Vary")) + ", Accept-Encoding" : "Accept-Encoding");
  // The compressed variant has its own tag, as it is a different representation.
  const bool gz = !asset->gzip.empty() && acceptsGzip(ev);
  std::string etag(asset->etag);
  // Inserted before the last character, the closing quote, so "abc" becomes "abc-gz".
  if (gz) etag.insert(etag.size() - 1, "-gz");
  h.Set("ETag", etag);
  // Checked after the headers are set, so the 304 still carries ETag, Vary and Cache-Control.
  if (noneMatchHits(ev, etag)) return ev.NoContent(304);

  auto dot = name.rfind('.');
  // The extension keeps its dot; a name without a dot, or with an unknown extension, falls back to
  // application/octet-stream.
  std::string type = http::TypeByExtension(dot == std::string::npos ? "" : name.substr(dot));
  h.Set("Content-Type", type.empty() ? "application/octet-stream" : type);

  std::string_view body = gz ? asset->gzip : asset->raw;
  if (gz) h.Set("Content-Encoding", "gzip");
  if (ev.IsHead()) {
    h.Set("Content-Length", std::to_string(body.size()));
    ev.WriteStatus(200);
    return Error();
  }
  return ev.Blob(200, h.Get("Content-Type"), std::string(body));
}

}  // namespace

void BindDashboard(http::Router& router) {
  router.GET("/_", [](http::RequestEvent& ev) { return ev.Redirect(301, "/_/"); });
  router.GET("/_/{path...}", serve);
}

}  // namespace ormund::apis

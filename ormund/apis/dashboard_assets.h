// The dashboard's files as compiled into the binary: the table is generated at build time by
// ui/build.mjs from the sources in ui/ (a build without node fails instead of leaving it empty).
// Each asset has its bytes, a gzip variant when that is smaller (empty otherwise) and a strong
// ETag of its content. Names are relative to /_/ ("index.html", "main-XXXX.js", ...).
// Threads: immutable static data.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ormund::apis {

struct DashboardAsset {
  std::string_view name;
  std::string_view raw;
  std::string_view gzip;  // empty: no compressed variant
  std::string_view etag;
};

std::span<const DashboardAsset> DashboardAssets();
// Bytes the table adds to the binary (plain and compressed variants together).
size_t DashboardAssetBytes();

}  // namespace ormund::apis

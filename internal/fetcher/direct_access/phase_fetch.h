// The "fetch" phase of the direct-access fetcher: makeFetchExecutor builds its executor, fetch
// downloads one link's page and stores it.
// Threads: the executor keeps no state and holds no lock; runs for different links proceed in
// parallel on their requests' threads (the HTTP client is shared and thread-safe).
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "internal/fetched_file/store.h"
#include "internal/link/model.h"
#include "internal/processor/executor.h"
#include "ormund/util/result.h"

namespace fetcher::direct_access {

class HTTPClient;

// The most a page may hold: the record store's limit for a file.
inline constexpr size_t kMaxPageBytes = 5242880;

// The executor: reads the link's initial_url and its "fetcher_config" result, fetches, and on
// success returns {"file_ids": [id], "file_count": 1, "primary_id": id}; on failure the error
// "direct fetch failed: %w".
processor::ExecutorPtr makeFetchExecutor(fetched_file::StorePtr store);

// GETs l.InitialURL (as stored) and stores a 200 reply's body as "page.html" for the link; returns
// the new fetched-file id. ctx cancels the download when stopped. config is accepted and unused.
// The host's fetch settings (CurrentPolicy) apply: the guard and the overall limit.
// Errors: "creating request: %w", "fetching url: %w", "unexpected status: %d",
// "reading response: %w", "saving file: %w" (a body over kMaxPageBytes fails here without being
// read further, with the store's size message).
ormund::Result<std::string> fetch(std::stop_token ctx, const links::Link& l,
                                  const std::optional<processor::Json>& config,
                                  fetched_file::Store& store, HTTPClient& client);

}  // namespace fetcher::direct_access

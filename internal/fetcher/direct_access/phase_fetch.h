// The "fetch" phase of the direct-access fetcher: makeFetchExecutor builds its executor, download
// fetches one link's page and storePage keeps it.
// Threads: the executor keeps no state and holds no lock; runs for different links proceed in
// parallel on their requests' threads (the HTTP client is shared and thread-safe).
#pragma once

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

// The executor: reads the link's initial_url, downloads the page, and leaves storing it to its
// result's Finish, which the processing API runs in the transaction that records the phase's
// outcome; that gives {"file_ids": [id], "file_count": 1, "primary_id": id}. Any failure, of the
// download or of the store, is the error "direct fetch failed: %w".
processor::ExecutorPtr makeFetchExecutor(fetched_file::StorePtr store);

// GETs l.InitialURL (as stored) and returns the body of a 200 reply. ctx cancels the download
// when stopped. The host's fetch settings (CurrentPolicy) apply: the guard and the overall limit.
// Errors: "creating request: %w", "fetching url: %w", "unexpected status: %d",
// "reading response: %w", "saving file: %w" (a body over kMaxPageBytes fails here without being
// read further, with the store's size message).
ormund::Result<std::string> download(std::stop_token ctx, const links::Link& l, HTTPClient& client);

// Stores body as "page.html" for the link; the new fetched-file id, or "saving file: %w".
ormund::Result<std::string> storePage(const std::string& linkID, std::string body, fetched_file::Store& store);

}  // namespace fetcher::direct_access

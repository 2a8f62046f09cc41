/*
 * Fetches a link's initial URL with the shared HTTP client and saves the body of a final 200 reply
 * as "page.html" in the fetched-file store, returning the new file's ID. makeFetchExecutor wraps
 * this for records: it rejects a record that is not a link (or a missing store), takes an optional
 * "fetcher_config" object from the link's phase results, and reports the one stored file as result
 * data.
 */
#include "internal/fetcher/direct_access/phase_fetch.h"

#include "internal/fetcher/direct_access/fetch_policy.h"
#include "internal/fetcher/direct_access/http_client.h"
#include "ormund/util/url.h"

namespace fetcher::direct_access {

using ormund::Errorf;

namespace {

// What the record store answers for a page over its file size limit; a larger body is refused
// here before it is read whole.
ormund::Error pageTooLarge() {
  return ormund::Error::New(ormund::Sprintf(
      "file: Failed to upload page.html - the maximum allowed file size is %d bytes..",
      static_cast<int64_t>(kMaxPageBytes)));
}

}  // namespace

ormund::Result<std::string> fetch(std::stop_token ctx, const links::Link& l,
                                  const std::optional<processor::Json>& /*config*/,
                                  fetched_file::Store& store, HTTPClient& client) {
  // Parsing first makes a malformed URL fail as "creating request" instead of as a client error.
  if (auto parsed = ormund::url::Parse(l.InitialURL); !parsed) {
    return Errorf("creating request: %w", parsed.error());
  }
  // With kMaxPageBytes as the cap, reading stops as soon as a body would pass the store's limit,
  // and the error comes back as ErrBodyTooLarge.
  auto resp = client.Get(l.InitialURL, kMaxPageBytes, ctx, CurrentPolicy());
  if (!resp) {
    const ormund::Error& err = resp.error();
    if (ormund::Is(err, ErrBodyTooLarge)) return Errorf("saving file: %w", pageTooLarge());
    if (ormund::Is(err, ErrReadingBody)) return Errorf("reading response: %w", err);
    return Errorf("fetching url: %w", err);
  }
  // Get follows redirects, so this is the final reply's status; a 3xx without a usable Location
  // also lands here as an error.
  if (resp->Status != 200) return Errorf("unexpected status: %d", static_cast<int64_t>(resp->Status));
  auto id = store.Create(l.ID, std::move(resp->Body), "page.html");
  if (!id) return Errorf("saving file: %w", id.error());
  return *id;
}

processor::ExecutorPtr makeFetchExecutor(fetched_file::StorePtr store) {
  return processor::MakeExecutorFunc([store](processor::Record& record) {
    processor::ExecutorResult result;
    auto* l = dynamic_cast<links::Link*>(&record);
    if (!l || !store) {
      result.Error = Errorf("direct fetch failed: record %s is not a link", record.GetID());
      return result;
    }
    std::optional<processor::Json> config;
    if (l->PhaseResults && l->PhaseResults->is_object()) {
      auto it = l->PhaseResults->find("fetcher_config");
      if (it != l->PhaseResults->end() && it->is_object()) config = *it;
    }
    // A default stop_token never requests a stop, so this fetch ends only on a reply, an error or
    // a time limit.
    auto id = fetch(std::stop_token(), *l, config, *store, HTTPClient::Shared());
    if (!id) {
      result.Error = Errorf("direct fetch failed: %w", id.error());
      return result;
    }
    // For an ID "abc" the data is {"file_ids":["abc"],"file_count":1,"primary_id":"abc"}.
    result.Data = processor::Json{{"file_ids", processor::Json::array({*id})},
                                  {"file_count", 1},
                                  {"primary_id", *id}};
    return result;
  });
}

}  // namespace fetcher::direct_access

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

ormund::Result<std::string> download(std::stop_token ctx, const links::Link& l, HTTPClient& client) {
  if (auto parsed = ormund::url::Parse(l.InitialURL); !parsed) {
    return Errorf("creating request: %w", parsed.error());
  }
  auto resp = client.Get(l.InitialURL, kMaxPageBytes, ctx, CurrentPolicy());
  if (!resp) {
    const ormund::Error& err = resp.error();
    if (ormund::Is(err, ErrBodyTooLarge)) return Errorf("saving file: %w", pageTooLarge());
    if (ormund::Is(err, ErrReadingBody)) return Errorf("reading response: %w", err);
    return Errorf("fetching url: %w", err);
  }
  if (resp->Status != 200) return Errorf("unexpected status: %d", static_cast<int64_t>(resp->Status));
  return std::move(resp->Body);
}

ormund::Result<std::string> storePage(const std::string& linkID, std::string body, fetched_file::Store& store) {
  auto id = store.Create(linkID, std::move(body), "page.html");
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
    // The route's "fetcher_config" changes nothing in the request.
    auto body = download(std::stop_token(), *l, HTTPClient::Shared());
    if (!body) {
      result.Error = Errorf("direct fetch failed: %w", body.error());
      return result;
    }
    // The page's record is made in the transaction that records the phase's outcome: a process
    // that dies in between leaves neither, and the link is fetched again with nothing doubled.
    auto page = std::make_shared<std::string>(std::move(*body));
    result.Finish = [store, linkID = l->ID, page] {
      processor::ExecutorResult finished;
      auto id = storePage(linkID, std::move(*page), *store);
      if (!id) {
        finished.Error = Errorf("direct fetch failed: %w", id.error());
        return finished;
      }
      finished.Data = processor::Json{{"file_ids", processor::Json::array({*id})},
                                      {"file_count", 1},
                                      {"primary_id", *id}};
      return finished;
    };
    return result;
  });
}

}  // namespace fetcher::direct_access

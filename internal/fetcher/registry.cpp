#include "internal/fetcher/registry.h"

#include <map>

#include "ormund/util/mutex.h"

namespace fetcher {
namespace {

struct Registry {
  ormund::SharedMutex mu;
  std::map<std::string, FetcherPtr> fetchers GUARDED_BY(mu);
};

// Built on first use, so it exists before any registration made from a static initialiser.
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: fetchers may be looked up during exit
  return *r;
}

}  // namespace

Fetcher::~Fetcher() = default;

void Register(FetcherPtr f) {
  if (!f) return;
  std::string name = f->Name();
  Registry& r = registry();
  ormund::WriterLock lock(r.mu);
  r.fetchers[name] = std::move(f);
}

ormund::Result<FetcherPtr> Get(const std::string& name) {
  Registry& r = registry();
  ormund::ReaderLock lock(r.mu);
  auto it = r.fetchers.find(name);
  if (it == r.fetchers.end()) return ormund::Errorf("fetcher not found: %s", name);
  return it->second;
}

}  // namespace fetcher

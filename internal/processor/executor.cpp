/*
 * Keeps executors in a map under a reader-writer lock. Register takes the write lock and replaces
 * any earlier entry. Get takes the read lock and returns a copy of the shared pointer, or nullptr.
 */
#include "internal/processor/executor.h"

namespace processor {

void ExecutorRegistry::Register(const std::string& phaseName, ExecutorPtr executor) {
  ormund::WriterLock lock(mu_);
  executors_[phaseName] = std::move(executor);
}

ExecutorPtr ExecutorRegistry::Get(const std::string& phaseName) const {
  ormund::ReaderLock lock(mu_);
  auto it = executors_.find(phaseName);
  return it == executors_.end() ? nullptr : it->second;
}

std::shared_ptr<ExecutorRegistry> NewExecutorRegistry() { return std::make_shared<ExecutorRegistry>(); }

}  // namespace processor

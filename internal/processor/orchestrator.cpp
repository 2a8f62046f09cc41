/*
 * Keeps the phase definitions and the ordered list of phase names behind mu_, and moves a stored
 * record forward after each phase runs. Writes go through Tables, which only WithTables builds
 * while holding mu_ for writing; the public RegisterPhase and SetOrder just wrap one such call,
 * and the readers take mu_ shared. UpdateState and MarkFailed each load a fresh record from the
 * store, change it and save it back, holding mu_ only for the short read of the order.
 */
#include "internal/processor/orchestrator.h"

namespace processor {

// Tables: every call runs with o_.mu_ held for writing by WithTables (or the one-call wrappers).

Error Orchestrator::Tables::RegisterPhase(const PhaseDefinition& def) {
  o_.assertTablesLocked();
  // A duplicate name is rejected rather than overwritten, so phases_ keeps the first definition
  // given for each name.
  if (o_.phases_.count(def.Name)) return ormund::Errorf("phase %s already registered", def.Name);
  o_.phases_.emplace(def.Name, def);
  return Error();
}

Error Orchestrator::Tables::SetOrder(const std::vector<std::string>& order) {
  o_.assertTablesLocked();
  // Every name is checked before order_ is touched, so a failed call leaves the old order whole;
  // an empty list passes and clears the order, and repeated names are accepted.
  for (const auto& name : order) {
    if (!o_.phases_.count(name)) return ormund::Errorf("phase %s not registered", name);
  }
  o_.order_ = order;
  return Error();
}

bool Orchestrator::Tables::HasPhase(const std::string& name) const {
  o_.assertTablesLocked();
  return o_.phases_.count(name) > 0;
}

const std::vector<std::string>& Orchestrator::Tables::Order() const {
  o_.assertTablesLocked();
  return o_.order_;
}

Orchestrator::Orchestrator(std::shared_ptr<Store> store) : store_(std::move(store)) {}

Error Orchestrator::RegisterPhase(const PhaseDefinition& def) {
  return WithTables([&](Tables& t) { return t.RegisterPhase(def); });
}

Error Orchestrator::SetOrder(const std::vector<std::string>& order) {
  return WithTables([&](Tables& t) { return t.SetOrder(order); });
}

Error Orchestrator::WithTables(const std::function<Error(Tables&)>& fn) {
  ormund::WriterLock lock(mu_);
  Tables t(*this);
  return fn(t);
}

std::vector<std::string> Orchestrator::Order() const {
  ormund::ReaderLock lock(mu_);
  return order_;
}

std::optional<std::string> Orchestrator::FirstPhase() const {
  ormund::ReaderLock lock(mu_);
  if (order_.empty()) return std::nullopt;
  return order_.front();
}

std::optional<PhaseDefinition> Orchestrator::Phase(const std::string& name) const {
  ormund::ReaderLock lock(mu_);
  auto it = phases_.find(name);
  if (it == phases_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Orchestrator::getNextPhase(const std::string& currentPhase) const {
  // Linear scan: with order [a, b, c], b gives c, c gives nullopt, and a name missing from the
  // order also gives nullopt.
  for (size_t i = 0; i < order_.size(); ++i) {
    if (order_[i] == currentPhase) {
      if (i + 1 < order_.size()) return order_[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Error Orchestrator::UpdateState(const std::string& recordID, const std::string& completedPhase,
                                const std::optional<Json>& results) {
  // A fresh copy: whatever the executor changed in its own copy is not carried over.
  auto loaded = store_->Get(recordID);
  if (!loaded.ok()) return ormund::Errorf("record not found: %w", loaded.error());
  Record& record = **loaded;

  record.AddCompletedPhase(completedPhase);

  // Merge: keys of results replace stored ones, other stored keys stay. Results that are not an
  // object (null included) add nothing.
  std::optional<Json> stored = record.GetPhaseResults();
  // A stored value that is missing or not an object is dropped, and the merge starts from an empty
  // object.
  Json merged = stored && stored->is_object() ? std::move(*stored) : Json::object();
  if (results && results->is_object()) {
    for (const auto& [key, value] : results->items()) merged[key] = value;
  }
  record.SetPhaseResults(merged);

  std::optional<std::string> next;
  size_t orderSize;
  {
    // The next phase and the size of the order come from one consistent read of the order.
    ormund::ReaderLock lock(mu_);
    next = getNextPhase(completedPhase);
    orderSize = order_.size();
  }
  record.SetCurrentPhase(next);
  // With order [a, b, c] and completed phases [a, b, c] after c, there is no next phase and 3
  // equals 3, so the status is completed; a phase not in the order also gives no next phase, but
  // unless the counts match the status is processing with no current phase.
  if (!next && record.GetCompletedPhases().size() == orderSize) {
    record.SetStatus("completed");
  } else {
    record.SetStatus("processing");
  }
  return store_->Save(record);
}

Error Orchestrator::MarkFailed(const std::string& recordID, const std::string& errorMsg) {
  auto loaded = store_->Get(recordID);
  if (!loaded.ok()) return ormund::Errorf("record not found: %w", loaded.error());
  Record& record = **loaded;
  record.SetStatus("failed");
  record.SetErrorMessage(errorMsg);
  return store_->Save(record);
}

Result<RecordPtr> Orchestrator::Get(const std::string& recordID) { return store_->Get(recordID); }

std::shared_ptr<Orchestrator> New(std::shared_ptr<Store> store) {
  return std::make_shared<Orchestrator>(std::move(store));
}

}  // namespace processor

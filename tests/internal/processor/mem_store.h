// An in-memory Store for the processing core's tests: rows of plain fields behind a mutex, a fresh
// record object on every Get, counters of calls, hooks that make a chosen Get or Save fail, and
// transactions that undo the saves made inside them (on the calling thread) when they fail.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/processor/executor.h"

namespace processor_test {

using processor::Error;
using processor::Json;
using processor::Record;
using processor::RecordPtr;
using processor::Result;
using processor::Store;

inline const Error ErrNoRows = Error::New("sql: no rows in result set");

struct Row {
  std::string id;
  std::string status;
  std::optional<std::string> current;
  std::optional<std::vector<std::string>> completed;
  std::optional<Json> results;
  std::optional<std::string> message;

  friend bool operator==(const Row&, const Row&) = default;
};

// Implements the Record operations the way the link record does: none and empty are kept apart.
class MemRecord : public Record {
 public:
  explicit MemRecord(Row row) : row_(std::move(row)) {}
  std::string GetID() const override { return row_.id; }
  std::string GetStatus() const override { return row_.status; }
  void SetStatus(const std::string& status) override { row_.status = status; }
  std::optional<std::string> GetCurrentPhase() const override { return row_.current; }
  void SetCurrentPhase(const std::optional<std::string>& phase) override { row_.current = phase; }
  std::vector<std::string> GetCompletedPhases() const override {
    return row_.completed.value_or(std::vector<std::string>{});
  }
  void AddCompletedPhase(const std::string& phase) override {
    if (!row_.completed) row_.completed.emplace();
    row_.completed->push_back(phase);
  }
  std::optional<Json> GetPhaseResults() const override { return row_.results; }
  void SetPhaseResults(const Json& results) override { row_.results = results; }
  std::optional<std::string> GetErrorMessage() const override { return row_.message; }
  void SetErrorMessage(const std::string& msg) override { row_.message = msg; }

  const Row& row() const { return row_; }

 private:
  Row row_;
};

class MemStore : public Store {
 public:
  // Called on every Get (or Save); a non-empty error makes that call fail.
  using Fault = std::function<Error()>;

  Result<RecordPtr> Get(const std::string& id) override {
    std::lock_guard lock(mu_);
    ++gets_;
    if (getFault_) {
      if (Error err = getFault_()) return err;
    }
    auto it = rows_.find(id);
    if (it == rows_.end()) return ErrNoRows;
    return RecordPtr(std::make_unique<MemRecord>(it->second));
  }

  Error Save(Record& record) override {
    std::lock_guard lock(mu_);
    ++saves_;
    if (saveFault_) {
      if (Error err = saveFault_()) return err;
    }
    remember(record.GetID());
    rows_[record.GetID()] = static_cast<MemRecord&>(record).row();
    return Error();
  }

  Error RunInTransaction(const std::function<Error()>& fn) override {
    Undo undo;
    Undo* outer = std::exchange(open(), &undo);
    Error err = fn();
    open() = outer;
    if (!err) {
      if (outer) outer->insert(outer->end(), undo.begin(), undo.end());
      return Error();
    }
    std::lock_guard lock(mu_);
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->second) {
        rows_[it->first] = *it->second;
      } else {
        rows_.erase(it->first);
      }
    }
    return err;
  }

  void Put(const Row& row) {
    std::lock_guard lock(mu_);
    rows_[row.id] = row;
  }
  std::optional<Row> Peek(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  void FailGets(Fault f) {
    std::lock_guard lock(mu_);
    getFault_ = std::move(f);
  }
  void FailSaves(Fault f) {
    std::lock_guard lock(mu_);
    saveFault_ = std::move(f);
  }

 private:
  // What the saves of an open transaction replaced, in order: the id and its earlier row (none
  // when it had none).
  using Undo = std::vector<std::pair<std::string, std::optional<Row>>>;
  static Undo*& open() {
    thread_local Undo* current = nullptr;
    return current;
  }
  void remember(const std::string& id) {  // mu_ held
    if (!open()) return;
    auto it = rows_.find(id);
    open()->emplace_back(id, it == rows_.end() ? std::nullopt : std::optional<Row>(it->second));
  }

  std::mutex mu_;
  std::map<std::string, Row> rows_;
  int gets_ = 0;
  int saves_ = 0;
  Fault getFault_, saveFault_;
};

inline std::vector<std::string> Names(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace processor_test

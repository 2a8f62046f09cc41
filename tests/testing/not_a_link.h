// NotALink: a processing record of some other kind (id "other", no phase, nothing completed), for
// the tests that check that a link's phase refuses any record that is not a link.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/processor/executor.h"

namespace testing_util {

class NotALink : public processor::Record {
 public:
  std::string GetID() const override { return "other"; }
  std::string GetStatus() const override { return ""; }
  void SetStatus(const std::string&) override {}
  std::optional<std::string> GetCurrentPhase() const override { return std::nullopt; }
  void SetCurrentPhase(const std::optional<std::string>&) override {}
  std::vector<std::string> GetCompletedPhases() const override { return {}; }
  void AddCompletedPhase(const std::string&) override {}
  std::optional<processor::Json> GetPhaseResults() const override { return std::nullopt; }
  void SetPhaseResults(const processor::Json&) override {}
  std::optional<std::string> GetErrorMessage() const override { return std::nullopt; }
  void SetErrorMessage(const std::string&) override {}
};

}  // namespace testing_util

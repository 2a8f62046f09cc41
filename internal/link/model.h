// Link is one record of the `links` collection in memory: the address to process and its
// processing state. It implements processor::Record, so the processing core walks it through the
// phases without knowing links; MarshalJSON gives the form the phase endpoints reply with.
// None and empty differ for the current phase, the completed phases, the phase results and the
// error message (none is JSON null).
// Threads: a Link belongs to the one operation that loaded it; it is never shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/processor/executor.h"
#include "ormund/util/time.h"

namespace links {

class Link : public processor::Record {
 public:
  std::string ID;
  std::string InitialURL;
  std::string Status;
  std::optional<std::string> CurrentPhase;
  std::optional<std::vector<std::string>> CompletedPhases;
  std::optional<processor::Json> PhaseResults;  // a JSON object when present
  std::optional<std::string> ErrorMessage;
  ormund::Time Created;
  ormund::Time Updated;

  std::string GetID() const override { return ID; }
  std::string GetStatus() const override { return Status; }
  void SetStatus(const std::string& status) override { Status = status; }
  std::optional<std::string> GetCurrentPhase() const override { return CurrentPhase; }
  void SetCurrentPhase(const std::optional<std::string>& phase) override;
  // An empty list when there are none; the field itself stays none.
  std::vector<std::string> GetCompletedPhases() const override;
  void AddCompletedPhase(const std::string& phase) override;
  std::optional<processor::Json> GetPhaseResults() const override { return PhaseResults; }
  void SetPhaseResults(const processor::Json& results) override { PhaseResults = results; }
  std::optional<std::string> GetErrorMessage() const override { return ErrorMessage; }
  void SetErrorMessage(const std::string& msg) override;

  // The phase results, or an empty object when there are none (the field itself is unchanged).
  processor::Json PhaseResultsOrEmpty() const;

  // The JSON object with exactly the members id, initial_url, status, current_phase,
  // completed_phases, phase_results, error_message, created, updated, in that order; times in
  // RFC 3339 form, keys of phase_results in byte order. No trailing line feed.
  std::string MarshalJSON() const;
};

}  // namespace links

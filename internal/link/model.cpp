/*
 * Implements Link's record accessors and its JSON form. The optional fields stay none until they
 * are first set, and MarshalJSON writes none as null.
 */
#include "internal/link/model.h"

#include <nlohmann/json.hpp>

#include "ormund/util/json.h"

namespace links {

// Out of line: GCC 12 misreports optional<string> assignments inlined into callers
// (-Wmaybe-uninitialized).
void Link::SetCurrentPhase(const std::optional<std::string>& phase) { CurrentPhase = phase; }

void Link::SetErrorMessage(const std::string& msg) { ErrorMessage = msg; }

std::vector<std::string> Link::GetCompletedPhases() const {
  return CompletedPhases ? *CompletedPhases : std::vector<std::string>{};
}

// The first call turns none into a one-item list; duplicates are appended without any check.
void Link::AddCompletedPhase(const std::string& phase) {
  if (!CompletedPhases) CompletedPhases.emplace();
  CompletedPhases->push_back(phase);
}

// Returns a copy, so changes to the result never reach the link.
processor::Json Link::PhaseResultsOrEmpty() const {
  return PhaseResults ? *PhaseResults : processor::Json::object();
}

std::string Link::MarshalJSON() const {
  std::string out;
  ormund::json::Writer w(out);
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("initial_url").String(InitialURL);
  w.Key("status").String(Status);
  w.Key("current_phase");
  // Each optional member is written as its value or as null, so every key is present whatever the
  // link's state.
  CurrentPhase ? w.String(*CurrentPhase) : w.Null();
  w.Key("completed_phases");
  if (CompletedPhases) {
    w.BeginArray();
    for (const auto& p : *CompletedPhases) w.String(p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("phase_results");
  PhaseResults ? w.Val(*PhaseResults) : w.Null();
  w.Key("error_message");
  ErrorMessage ? w.String(*ErrorMessage) : w.Null();
  w.Key("created").String(Created.RFC3339());
  w.Key("updated").String(Updated.RFC3339());
  w.EndObject();
  return out;
}

}  // namespace links

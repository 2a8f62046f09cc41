/*
 * Turns stored `links` records into Link objects and back. FromRecord reads the plain text fields
 * and decodes the JSON text of completed_phases and phase_results through decodeStored. Save finds
 * the record by the link's id, or builds a new one in the collection, and writes every field back
 * as text. Lists and results are encoded so that decoding them again gives back the same value,
 * none included.
 */
#include "internal/link/ormund/store.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace links::host {

namespace records = ormund::records;
namespace json = ormund::json;

namespace {

constexpr char kCollection[] = "links";

// The stored JSON text decoded, or none for nothing stored, null, or text that does not decode.
std::optional<processor::Json> decodeStored(const std::string& raw) {
  // Nothing stored gives none before the parser is called.
  if (raw.empty()) return std::nullopt;
  auto v = json::Parse(raw);
  // A JSON null and text that does not parse both give none, so callers cannot tell the two apart.
  if (!v || v->is_null()) return std::nullopt;
  return std::move(*v);
}

std::optional<std::vector<std::string>> decodePhases(const std::string& raw) {
  auto v = decodeStored(raw);
  // A value that is not an array gives none for the whole list, and so does any element that is
  // not a string (checked below). For example, ["a",1] gives none, not ["a"].
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> phases;
  phases.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    phases.push_back(item.get<std::string>());
  }
  return phases;
}

std::string encodePhases(const std::optional<std::vector<std::string>>& phases) {
  // Writing none as JSON null lets decodePhases read it back as none, while an empty list writes
  // [] and reads back as an empty vector.
  if (!phases) return "null";
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& p : *phases) w.String(p);
  w.EndArray();
  return out;
}

std::string encodeResults(const std::optional<processor::Json>& results) {
  if (!results) return "null";
  return json::Write(*results);
}

}  // namespace

Link Store::FromRecord(const records::Record& r) {
  Link l;
  l.ID = r.Id();
  l.InitialURL = r.GetString("initial_url");
  l.Status = r.GetString("status");
  // An empty current_phase reads as no phase, matching Save, which writes "" for none.
  if (std::string phase = r.GetString("current_phase"); !phase.empty()) l.CurrentPhase = phase;
  l.Created = r.GetDateTime("created");
  l.Updated = r.GetDateTime("updated");
  l.CompletedPhases = decodePhases(r.GetRaw("completed_phases"));
  // Results that decode to an array or a scalar are dropped as well: only an object becomes
  // PhaseResults.
  if (auto results = decodeStored(r.GetRaw("phase_results")); results && results->is_object()) {
    l.PhaseResults = std::move(*results);
  }
  if (std::string msg = r.GetString("error_message"); !msg.empty()) l.ErrorMessage = msg;
  return l;
}

ormund::Result<processor::RecordPtr> Store::Get(const std::string& id) {
  auto r = app_.Records().FindRecordById(kCollection, id);
  if (!r) return r.error();
  return processor::RecordPtr(std::make_unique<Link>(FromRecord(*r)));
}

ormund::Error Store::Save(processor::Record& record) {
  auto* l = dynamic_cast<Link*>(&record);
  if (!l) return ormund::Errorf("link store: record %s is not a link", record.GetID());

  records::Store& rs = app_.Records();
  std::optional<records::Record> r;
  if (auto found = rs.FindRecordById(kCollection, l->ID); found) {
    r = std::move(*found);
  } else {
    // Whatever the reason the lookup failed, the link is written as a new record.
    auto collection = rs.FindCollection(kCollection);
    if (!collection) return collection.error();
    r.emplace(*collection);
    r->SetText("id", l->ID);
  }
  r->SetText("initial_url", l->InitialURL);
  r->SetText("status", l->Status);
  r->SetText("current_phase", l->CurrentPhase.value_or(""));
  r->SetText("completed_phases", encodePhases(l->CompletedPhases));
  r->SetText("phase_results", encodeResults(l->PhaseResults));
  // When the link has no message, the stored error_message of an existing record is left as it
  // was.
  if (l->ErrorMessage) r->SetText("error_message", *l->ErrorMessage);
  return rs.SaveRecord(*r);
}

ormund::Error Store::RunInTransaction(const std::function<ormund::Error()>& fn) {
  // The record store's calls made inside fn without a transaction of their own join this one
  // (the database hands a thread that runs a Write its open transaction).
  return app_.Records().data().Write([&](ormund::db::Tx&) { return fn(); });
}

std::shared_ptr<Store> New(ormund::core::App& app) { return std::make_shared<Store>(app); }

}  // namespace links::host

// Creates the `links` collection.
#include "ormund/core/app.h"
#include "ormund/migrations/registry.h"
#include "ormund/records/collection.h"
#include "ormund/records/store.h"

namespace {

using ormund::Error;
using ormund::core::App;
using ormund::records::Collection;

const ormund::migrations::Registration kMigration(
    // up
    [](App& app) -> Error {
      // The ids here are the ones later migrations look up: hxc_449060851 for the collection (also
      // the target of the fetched_files relation), url1622756214 for initial_ulr, which a later
      // migration renames, and url3664684371 for final_url, which a later one removes. The status
      // values include processing, completed and failed, the three the orchestrator writes.
      auto collection = Collection::FromJSON(R"json({
        "createRule": null,
        "deleteRule": null,
        "fields": [
          {"autogeneratePattern":"[a-z0-9]{15}","hidden":false,"id":"text3208210256","max":15,"min":15,"name":"id","pattern":"^[a-z0-9]+$","presentable":false,"primaryKey":true,"required":true,"system":true,"type":"text"},
          {"exceptDomains":null,"hidden":false,"id":"url1622756214","name":"initial_ulr","onlyDomains":null,"presentable":false,"required":false,"system":false,"type":"url"},
          {"exceptDomains":null,"hidden":false,"id":"url3664684371","name":"final_url","onlyDomains":null,"presentable":false,"required":false,"system":false,"type":"url"},
          {"hidden":false,"id":"select2063623452","maxSelect":1,"name":"status","presentable":false,"required":false,"system":false,"type":"select","values":["pending","processing","completed","failed"]},
          {"autogeneratePattern":"","hidden":false,"id":"text363045327","max":0,"min":0,"name":"current_phase","pattern":"","presentable":false,"primaryKey":false,"required":false,"system":false,"type":"text"},
          {"hidden":false,"id":"json2838327819","maxSize":0,"name":"completed_phases","presentable":false,"required":false,"system":false,"type":"json"},
          {"hidden":false,"id":"json2412202360","maxSize":0,"name":"phase_results","presentable":false,"required":false,"system":false,"type":"json"},
          {"autogeneratePattern":"","hidden":false,"id":"text737763667","max":0,"min":0,"name":"error_message","pattern":"","presentable":false,"primaryKey":false,"required":false,"system":false,"type":"text"},
          {"hidden":false,"id":"autodate2990389176","name":"created","onCreate":true,"onUpdate":false,"presentable":false,"system":false,"type":"autodate"},
          {"hidden":false,"id":"autodate3332085495","name":"updated","onCreate":true,"onUpdate":true,"presentable":false,"system":false,"type":"autodate"}
        ],
        "id": "hxc_449060851",
        "indexes": [],
        "listRule": null,
        "name": "links",
        "system": false,
        "type": "base",
        "updateRule": null,
        "viewRule": null
      })json");
      // On a parse error the error is returned and nothing is saved.
      if (!collection.ok()) return collection.error();
      // Saved with all five rules null; a later links migration sets them to empty strings.
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      // Down finds the collection by the id the up step gave it; a missing collection returns the
      // lookup error without deleting anything.
      auto collection = app.Records().FindCollection("hxc_449060851");
      if (!collection.ok()) return collection.error();
      return app.Records().DeleteCollection(*collection);
    });

}  // namespace

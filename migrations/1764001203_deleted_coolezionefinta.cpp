// Deletes the scratch collection `coolezionefinta`.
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
      // hxc_3991856690 is the id that the down step's JSON gives coolezionefinta, so the lookup
      // goes by id, not by name.
      auto collection = app.Records().FindCollection("hxc_3991856690");
      // When the collection is already gone, the lookup error is returned and nothing is deleted.
      if (!collection.ok()) return collection.error();
      return app.Records().DeleteCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      // Down rebuilds only the schema under the same collection id, with the id, created and
      // updated fields and every rule null; no records are written back.
      auto collection = Collection::FromJSON(R"json({
        "createRule": null,
        "deleteRule": null,
        "fields": [
          {"autogeneratePattern":"[a-z0-9]{15}","hidden":false,"id":"text3208210256","max":15,"min":15,"name":"id","pattern":"^[a-z0-9]+$","presentable":false,"primaryKey":true,"required":true,"system":true,"type":"text"},
          {"hidden":false,"id":"autodate2990389176","name":"created","onCreate":true,"onUpdate":false,"presentable":false,"system":false,"type":"autodate"},
          {"hidden":false,"id":"autodate3332085495","name":"updated","onCreate":true,"onUpdate":true,"presentable":false,"system":false,"type":"autodate"}
        ],
        "id": "hxc_3991856690",
        "indexes": [],
        "listRule": null,
        "name": "coolezionefinta",
        "system": false,
        "type": "base",
        "updateRule": null,
        "viewRule": null
      })json");
      // A JSON that fails to parse returns its error before anything is saved.
      if (!collection.ok()) return collection.error();
      return app.Records().SaveCollection(*collection);
    });

}  // namespace

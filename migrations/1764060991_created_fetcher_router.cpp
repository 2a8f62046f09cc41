// Creates the `fetcher_router` collection.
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
      // hxc_1691694954 is the id that the later fetcher_router migrations look up, and
      // url2812878347 and select3904320448 are the field ids they replace or rewrite; fetcher
      // takes one of four values, since maxSelect is 1.
      auto collection = Collection::FromJSON(R"json({
        "createRule": null,
        "deleteRule": null,
        "fields": [
          {"autogeneratePattern":"[a-z0-9]{15}","hidden":false,"id":"text3208210256","max":15,"min":15,"name":"id","pattern":"^[a-z0-9]+$","presentable":false,"primaryKey":true,"required":true,"system":true,"type":"text"},
          {"exceptDomains":null,"hidden":false,"id":"url2812878347","name":"domain","onlyDomains":null,"presentable":false,"required":false,"system":false,"type":"url"},
          {"hidden":false,"id":"select3904320448","maxSelect":1,"name":"fetcher","presentable":false,"required":false,"system":false,"type":"select","values":["youtube_downloader","nytime_searcher","archive_proxy","direct_access"]},
          {"hidden":false,"id":"autodate2990389176","name":"created","onCreate":true,"onUpdate":false,"presentable":false,"system":false,"type":"autodate"},
          {"hidden":false,"id":"autodate3332085495","name":"updated","onCreate":true,"onUpdate":true,"presentable":false,"system":false,"type":"autodate"}
        ],
        "id": "hxc_1691694954",
        "indexes": [],
        "listRule": null,
        "name": "fetcher_router",
        "system": false,
        "type": "base",
        "updateRule": null,
        "viewRule": null
      })json");
      // On a parse error the error is returned and nothing is saved.
      if (!collection.ok()) return collection.error();
      // Saved with every rule null, the same rules the links collection was created with.
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      // Down finds the collection by the id set in up and deletes it; a missing collection returns
      // the lookup error without deleting anything.
      auto collection = app.Records().FindCollection("hxc_1691694954");
      if (!collection.ok()) return collection.error();
      return app.Records().DeleteCollection(*collection);
    });

}  // namespace

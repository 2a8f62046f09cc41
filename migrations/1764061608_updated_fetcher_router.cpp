// `fetcher_router`: the field `fetcher_config` is added.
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
      auto collection = app.Records().FindCollection("hxc_1691694954");
      if (!collection.ok()) return collection.error();
      // Position 3 puts fetcher_config right after fetcher, ahead of created and updated; maxSize
      // 0 matches the json fields of the links collection.
      if (auto err = collection->AddFieldsAt(3, R"json({
          "hidden": false,
          "id": "json3529940900",
          "maxSize": 0,
          "name": "fetcher_config",
          "presentable": false,
          "required": false,
          "system": false,
          "type": "json"
        })json")) {
        // A rejected field returns its error before the save.
        return err;
      }
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      auto collection = app.Records().FindCollection("hxc_1691694954");
      if (!collection.ok()) return collection.error();
      // Down removes the field by its id, json3529940900, not by its name.
      collection->RemoveField("json3529940900");
      return app.Records().SaveCollection(*collection);
    });

}  // namespace

// `links`: the field `initial_ulr` is renamed `initial_url` (same field id, so its column and values stay).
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
      auto collection = app.Records().FindCollection("hxc_449060851");
      if (!collection.ok()) return collection.error();
      // Position 1 is right after id, where initial_ulr sits in the links JSON; the id
      // url1622756214 is that field's id, and only the name differs.
      if (auto err = collection->AddFieldsAt(1, R"json({
          "exceptDomains": null,
          "hidden": false,
          "id": "url1622756214",
          "name": "initial_url",
          "onlyDomains": null,
          "presentable": false,
          "required": false,
          "system": false,
          "type": "url"
        })json")) {
        // A rejected definition returns before the save, so the stored collection stays as it was.
        return err;
      }
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      auto collection = app.Records().FindCollection("hxc_449060851");
      if (!collection.ok()) return collection.error();
      // Down writes the same definition back under the old spelling initial_ulr, with the same id
      // and position.
      if (auto err = collection->AddFieldsAt(1, R"json({
          "exceptDomains": null,
          "hidden": false,
          "id": "url1622756214",
          "name": "initial_ulr",
          "onlyDomains": null,
          "presentable": false,
          "required": false,
          "system": false,
          "type": "url"
        })json")) {
        return err;
      }
      return app.Records().SaveCollection(*collection);
    });

}  // namespace

// `links`: the field `final_url` is removed.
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
      // The field is named by its id, url3664684371, taken from the links JSON.
      collection->RemoveField("url3664684371");
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      auto collection = app.Records().FindCollection("hxc_449060851");
      if (!collection.ok()) return collection.error();
      // Down puts final_url back at position 2, after id and the url field at 1, with the same id
      // and settings as in the links JSON.
      if (auto err = collection->AddFieldsAt(2, R"json({
          "exceptDomains": null,
          "hidden": false,
          "id": "url3664684371",
          "name": "final_url",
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

// `links`: all five access rules are opened to everyone.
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
      // The empty string is not null here: null is what the links collection was created with. All
      // five rules change in one call, and the save runs only if that call succeeds.
      if (auto err = collection->SetProperties(
              R"json({"createRule": "", "deleteRule": "", "listRule": "", "updateRule": "", "viewRule": ""})json")) {
        return err;
      }
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      auto collection = app.Records().FindCollection("hxc_449060851");
      if (!collection.ok()) return collection.error();
      // Down sets each rule back to null, the value the links JSON gave them.
      if (auto err = collection->SetProperties(
              R"json({"createRule": null, "deleteRule": null, "listRule": null, "updateRule": null, "viewRule": null})json")) {
        return err;
      }
      return app.Records().SaveCollection(*collection);
    });

}  // namespace

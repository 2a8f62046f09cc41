// `fetcher_router`: `domain` becomes a text field (a new field id, so a new, empty column).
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
      // The url field goes first, then a text field named domain takes position 1, where the url
      // field stood; the id differs from the old one only in its type prefix, so it is a different
      // field.
      collection->RemoveField("url2812878347");
      if (auto err = collection->AddFieldsAt(1, R"json({
          "autogeneratePattern": "",
          "hidden": false,
          "id": "text2812878347",
          "max": 0,
          "min": 0,
          "name": "domain",
          "pattern": "",
          "presentable": false,
          "primaryKey": false,
          "required": false,
          "system": false,
          "type": "text"
        })json")) {
        return err;
      }
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      auto collection = app.Records().FindCollection("hxc_1691694954");
      if (!collection.ok()) return collection.error();
      // Down runs in the other order: the url field is added at 1, which pushes the text field to
      // 2, and then the text field is removed, leaving domain as a url field at 1. The text values
      // are not carried back either.
      if (auto err = collection->AddFieldsAt(1, R"json({
          "exceptDomains": null,
          "hidden": false,
          "id": "url2812878347",
          "name": "domain",
          "onlyDomains": null,
          "presentable": false,
          "required": false,
          "system": false,
          "type": "url"
        })json")) {
        return err;
      }
      collection->RemoveField("text2812878347");
      return app.Records().SaveCollection(*collection);
    });

}  // namespace

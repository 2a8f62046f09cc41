// `fetcher_router`: "direct_access" is dropped from the values of `fetcher`.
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
      // Both steps find fetcher_router by the id it was created with.
      auto collection = app.Records().FindCollection("hxc_1691694954");
      if (!collection.ok()) return collection.error();
      // The id select3904320448 is that of the existing fetcher field at position 2, so the values
      // list is written whole: three entries, with direct_access left out, and maxSelect stays 1.
      if (auto err = collection->AddFieldsAt(2, R"json({
          "hidden": false,
          "id": "select3904320448",
          "maxSelect": 1,
          "name": "fetcher",
          "presentable": false,
          "required": false,
          "system": false,
          "type": "select",
          "values": [
            "youtube_downloader",
            "nytime_searcher",
            "archive_proxy"
          ]
        })json")) {
        // If the field change is rejected, the error returns before any save.
        return err;
      }
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      auto collection = app.Records().FindCollection("hxc_1691694954");
      if (!collection.ok()) return collection.error();
      // Down writes the four-entry list back, in the order the fetcher_router JSON created it.
      if (auto err = collection->AddFieldsAt(2, R"json({
          "hidden": false,
          "id": "select3904320448",
          "maxSelect": 1,
          "name": "fetcher",
          "presentable": false,
          "required": false,
          "system": false,
          "type": "select",
          "values": [
            "youtube_downloader",
            "nytime_searcher",
            "archive_proxy",
            "direct_access"
          ]
        })json")) {
        return err;
      }
      return app.Records().SaveCollection(*collection);
    });

}  // namespace

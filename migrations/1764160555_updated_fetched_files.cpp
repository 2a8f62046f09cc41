// `fetched_files`: deleting a link deletes its fetched files (cascade delete on `link`).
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
      // hxc_2970227609 is the fetched_files collection, looked up by id.
      auto collection = app.Records().FindCollection("hxc_2970227609");
      if (!collection.ok()) return collection.error();
      // The relation link, with id relation917281265, points at hxc_449060851, the links
      // collection, and holds at most one link per file; up and down differ only in cascadeDelete.
      if (auto err = collection->AddFieldsAt(1, R"json({
          "cascadeDelete": true,
          "collectionId": "hxc_449060851",
          "hidden": false,
          "id": "relation917281265",
          "maxSelect": 1,
          "minSelect": 0,
          "name": "link",
          "presentable": false,
          "required": false,
          "system": false,
          "type": "relation"
        })json")) {
        return err;
      }
      return app.Records().SaveCollection(*collection);
    },
    // down
    [](App& app) -> Error {
      auto collection = app.Records().FindCollection("hxc_2970227609");
      if (!collection.ok()) return collection.error();
      // Down writes the same relation with cascadeDelete false, so deleting a link no longer
      // removes its files.
      if (auto err = collection->AddFieldsAt(1, R"json({
          "cascadeDelete": false,
          "collectionId": "hxc_449060851",
          "hidden": false,
          "id": "relation917281265",
          "maxSelect": 1,
          "minSelect": 0,
          "name": "link",
          "presentable": false,
          "required": false,
          "system": false,
          "type": "relation"
        })json")) {
        return err;
      }
      return app.Records().SaveCollection(*collection);
    });

}  // namespace

// Helpers of migration files.
// SaveCollection: saves a collection like the record store's SaveCollection, after giving an
// account collection the token secrets that its definition lacks (those of its stored definition,
// else new random ones): migration files never carry secrets (see MigrationDefinition).
// ImportCollections: creates or updates collections from a JSON array of collection definitions
// (the form of MigrationDefinition), in the order given; a collection found by the definition's
// id (or, without an id, by its name) is updated with the members present, any other is created.
// Nothing is deleted. Each save joins the caller's transaction when there is one (the runner's).
// Threads: as the record store.
#pragma once

#include <string_view>

#include "ormund/util/error.h"

namespace ormund::core {
class App;
}

namespace ormund::records {
class Collection;
}

namespace ormund::migrations {

Error SaveCollection(core::App& app, records::Collection& c);

Error ImportCollections(core::App& app, std::string_view definitionsJSON);

}  // namespace ormund::migrations

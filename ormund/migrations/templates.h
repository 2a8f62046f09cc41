// The migration files that `migrate create`, `migrate collections` and automigrate write: C++
// sources in the form of the program's own migration files (a static Registration without a
// name, so each registers under its own file name once it is built into the program).
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ormund/util/result.h"

namespace ormund::records {
class Collection;
}

namespace ormund::migrations {

// The extension of the template language (the only one: C++).
inline constexpr std::string_view kTemplateExtension = "cpp";

// A migration whose steps do nothing.
std::string BlankTemplate();
// A migration whose up step imports the given collection definitions (a JSON array; created or
// updated, none deleted) and whose down step does nothing.
std::string SnapshotTemplate(const nlohmann::json& definitions);

// The definition of c as migrations write it: without "created" and "updated" and, for account
// collections, without the OAuth2 provider settings and without the token secrets (which never
// leave the data file; migrations::SaveCollection keeps or makes them).
nlohmann::json MigrationDefinition(const records::Collection& c);

// The automigrate text of a change: old is null for a created collection, now for a deleted
// one. "" when nothing differs.
Result<std::string> AutomigrateTemplate(const records::Collection* old,
                                        const records::Collection* now);

// A C++ raw string literal holding text, with a delimiter that text does not contain.
std::string RawStringLiteral(std::string_view text);

}  // namespace ormund::migrations

// The `superuser` subcommands upsert, create, update, delete and otp over the `_superusers`
// collection, with their result lines (standard output, green) and error texts.
// Callers: the root command; tests. Threads: the command line's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ormund/util/error.h"

namespace ormund::core {
class App;
}

namespace ormund::cli {

// sub is one of "upsert", "create", "update", "delete", "otp"; args are its arguments.
Error RunSuperuser(core::App& app, std::string_view sub, const std::vector<std::string>& args);

}  // namespace ormund::cli

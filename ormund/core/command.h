// Actions of the command line's commands. The commands themselves are CLI11 subcommands of the
// root command; the root command parses the whole command line first and then runs the action
// bound to the command that was selected (the deepest one). An action returns its error, which
// the root command prints as "Error: <text>".
// Callers: whoever adds a command (the host's serve, superuser and migrate commands).
// Threads: bind at start-up, before the command line runs; lookups are guarded by a mutex.
#pragma once

#include <functional>

#include "ormund/util/error.h"

namespace CLI {
class App;
}

namespace ormund::core {

using CommandAction = std::function<Error()>;

// Binds the action of cmd (replacing an earlier one).
void BindCommandAction(const CLI::App* cmd, CommandAction action);
// The action bound to cmd, or an empty function.
CommandAction FindCommandAction(const CLI::App* cmd);

}  // namespace ormund::core

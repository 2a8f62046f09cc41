/*
 * Keeps one process-wide map from CLI11 command pointers to their actions, guarded by a mutex.
 * Lookups return a copy, so an action runs outside the lock.
 */
#include "ormund/core/command.h"

#include <map>
#include <mutex>

namespace ormund::core {

namespace {
std::mutex mu;
std::map<const CLI::App*, CommandAction>& actions() {
  static std::map<const CLI::App*, CommandAction> m;
  return m;
}
}  // namespace

void BindCommandAction(const CLI::App* cmd, CommandAction action) {
  std::lock_guard<std::mutex> l(mu);
  actions()[cmd] = std::move(action);
}

CommandAction FindCommandAction(const CLI::App* cmd) {
  std::lock_guard<std::mutex> l(mu);
  auto it = actions().find(cmd);
  return it == actions().end() ? CommandAction() : it->second;
}

}  // namespace ormund::core

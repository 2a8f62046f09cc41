/*
 * Keeps migration lists sorted by file name under a mutex and provides the two process-wide lists.
 * Each insertion path (Register, Add, Merge) appends and then re-sorts, so Items() and Names()
 * return name order. Copies go through Items(), so the source list is locked only while it is
 * copied. AllMigrations builds a fresh list from the host's list plus the program's.
 */
#include "ormund/migrations/registry.h"

#include <algorithm>

namespace ormund::migrations {

namespace {
void sortByName(std::vector<Migration>& items) {
  // The sort is stable, so two migrations with the same file keep their registration order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Migration& a, const Migration& b) { return a.file < b.file; });
}
}  // namespace

std::string BaseName(std::string_view path) {
  // Only '/' separates; a path without one is returned whole.
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

MigrationsList::MigrationsList(const MigrationsList& o) { items_ = o.Items(); }

MigrationsList& MigrationsList::operator=(const MigrationsList& o) {
  if (this != &o) {
    // The other list is copied under its own lock before this one's lock is taken, so the two
    // locks are never held together.
    auto items = o.Items();
    std::lock_guard<std::mutex> l(mu_);
    items_ = std::move(items);
  }
  return *this;
}

void MigrationsList::Register(Step up, Step down, std::string_view file, std::source_location loc) {
  Migration m;
  // loc defaults to the caller's position, so a migration registered from "x/123_add.cpp" is named
  // "123_add.cpp".
  m.file = file.empty() ? BaseName(loc.file_name()) : std::string(file);
  m.up = std::move(up);
  m.down = std::move(down);
  Add(std::move(m));
}

void MigrationsList::Add(Migration m) {
  std::lock_guard<std::mutex> l(mu_);
  items_.push_back(std::move(m));
  sortByName(items_);
}

void MigrationsList::Merge(const MigrationsList& other) {
  auto more = other.Items();
  std::lock_guard<std::mutex> l(mu_);
  for (auto& m : more) items_.push_back(std::move(m));
  sortByName(items_);
}

std::vector<Migration> MigrationsList::Items() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_;
}

std::vector<std::string> MigrationsList::Names() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& m : items_) out.push_back(m.file);
  return out;
}

size_t MigrationsList::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

MigrationsList& AppMigrations() {
  static MigrationsList list;
  return list;
}

// Defined in system.cpp: fills the list once.
void registerSystemMigrations(MigrationsList& list);

MigrationsList& SystemMigrations() {
  // Built on the first call, since function-local static initialisation happens once even across
  // threads. It is held through a pointer, so no destructor runs for it at exit.
  static MigrationsList* list = [] {
    auto* l = new MigrationsList();
    registerSystemMigrations(*l);
    return l;
  }();
  return *list;
}

MigrationsList AllMigrations() {
  // This is a copy, so merging into it leaves SystemMigrations() itself unchanged.
  MigrationsList all = SystemMigrations();
  all.Merge(AppMigrations());
  return all;
}

Registration::Registration(Step up, Step down, std::source_location loc) {
  // Always goes to AppMigrations(). loc is the declaration site, captured by the default argument.
  AppMigrations().Register(std::move(up), std::move(down), {}, loc);
}

Registration::Registration(std::string_view file, Step up, Step down) {
  AppMigrations().Register(std::move(up), std::move(down), file);
}

}  // namespace ormund::migrations

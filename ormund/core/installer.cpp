#include "ormund/core/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/core/auth.h"
#include "ormund/core/console.h"
#include "ormund/db/database.h"
#include "ormund/records/password.h"
#include "ormund/records/store.h"
#include "ormund/util/random.h"

extern char** environ;

namespace ormund::core {

namespace {

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// True when an executable of that name is on PATH.
bool onPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts xdg-open with its output silenced and reaps it in the background; a missing xdg-open or
// a failure to start it is ignored.
void xdgOpen(const std::string& link) {
  if (!onPath("xdg-open")) return;
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(link.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Error RunInstaller(App& app, const InstallerOptions& opts) {
  auto& store = app.Records();
  auto admins = store.CountRecords(kSuperusers, "email != {:installer}",
                                   {{"installer", std::string(kInstallerEmail)}});
  if (!admins.ok()) return admins.error();
  if (*admins > 0) return Error();

  auto account = store.FindFirstRecordByFilter(kSuperusers, "email = {:installer}",
                                               {{"installer", std::string(kInstallerEmail)}});
  if (!account.ok()) {
    if (!Is(account.error(), db::ErrNoRows)) return account.error();
    auto fresh = store.NewRecord(kSuperusers);
    if (!fresh.ok()) return fresh.error();
    fresh->SetText("email", kInstallerEmail);
    // Nobody signs in with this password: it is 30 random characters (about 178 bits), so the
    // lowest bcrypt cost protects it as well as any, and keeps the first start quick.
    auto hash = records::HashPassword(RandomString(30, kAlnum), 4);
    if (!hash.ok()) return hash.error();
    fresh->SetRaw("password", *hash);
    fresh->SetText("tokenKey", RandomString(50, kAlnum));
    fresh->Set("verified", true);
    if (auto err = store.SaveRecord(*fresh)) return err;
    account = std::move(*fresh);
  }

  auto token = NewAuthToken(*account, std::chrono::minutes(30));
  if (!token.ok()) return token.error();

  std::string base = opts.dashboardURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string link = Sprintf("%s/#/hxinstal/%s", base, *token);

  if (opts.openBrowser) {
    opts.openBrowser(link);
  } else {
    xdgOpen(link);
  }

  std::string text =
      "\n(!) Launch the URL below in the browser if it hasn't been open already to create your "
      "first superuser account:\n" +
      link + "\n" +
      // With the data on a database server the command must be pointed at it too; the URL is
      // named, not printed, since it may hold a password.
      Sprintf("(you can also create your first superuser by running: %s superuser upsert EMAIL PASS%s)\n\n",
              opts.invokedName, app.config().databaseUrl.empty() ? "" : " --db URL");
  if (opts.print) {
    opts.print(text);
  } else {
    console::Out(text);
  }
  return Error();
}

}  // namespace ormund::core

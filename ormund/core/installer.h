// The first-start installer: when no administrator account exists apart from the placeholder
// installer account, RunInstaller makes that placeholder (with a random 30-character password
// that is never shown), a 30-minute token for it, and the dashboard link
// "<dashboard URL without its trailing slash>/#/hxinstal/<token>"; it tries to open the link with
// xdg-open and prints it with the hint to use `<name> superuser upsert EMAIL PASS` instead. The
// link (with its token) is the one secret printed, because handing it to the operator is its
// purpose; it is never logged.
// Callers: the serve command, in the background after the banner. Threads: any thread; the App
// must stay bootstrapped while it runs.
#pragma once

#include <functional>
#include <string>

#include "ormund/util/error.h"

namespace ormund::core {

class App;

struct InstallerOptions {
  std::string dashboardURL;  // "http://127.0.0.1:8090/_/"
  std::string invokedName;   // the name the program was invoked under (argv[0])
  // Opens the link in a browser; default: xdg-open, its failure ignored.
  std::function<void(const std::string& link)> openBrowser;
  // Receives the printed text; default: standard output.
  std::function<void(const std::string& text)> print;
};

// Does nothing when an administrator exists. Errors are returned (the serve command logs them at
// warn level as "Failed to initialize installer").
Error RunInstaller(App& app, const InstallerOptions& opts);

}  // namespace ormund::core

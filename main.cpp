// linkpipe: the entry point. Creates the host application, adds the migrate command (with the
// program's migrations directory and automatic migration files on), binds the serve hook (which
// builds the link pipeline and registers the program's routes each time the server starts) and
// the terminate hook, and hands control to the host's command line.
#include <cstdlib>

#include "internal/link/ormund/phase_endpoints.h"
#include "internal/link/ormund/setup.h"
#include "ormund/cli/host.h"
#include "ormund/core/app.h"
#include "ormund/core/events.h"
#include "ormund/http/router.h"
#include "ormund/http/static_files.h"
#include "ormund/migrations/command.h"

namespace {

// Runs at every server start, after the host's routes and before the route table is built.
ormund::Error serveHook(ormund::core::ServeEvent& e) {
  links::host::Pipeline pipeline = links::host::Setup(e.app);
  links::host::RegisterPhaseRoutes(e.router, e.app.Logger(), pipeline.API);
  e.router.GET("/{path...}", ormund::http::PublicDirectoryHandler("./hx_public", false));
  return e.Next();
}

ormund::Error terminateHook(ormund::core::TerminateEvent& e) { return e.Next(); }

}  // namespace

int main(int argc, char** argv) {
  ormund::cli::Host host(argc, argv);

  ormund::migrations::Config migrate;
  migrate.dir = "./migrations";
  migrate.automigrate = true;
  if (auto err = ormund::migrations::RegisterCommand(host.App(), host.RootCmd(), migrate)) {
    ormund::cli::PrintFatal(err);
    std::abort();
  }

  host.App().OnServe().Bind(serveHook);
  host.App().OnTerminate().Bind(terminateHook);

  if (auto err = host.Start()) {
    ormund::cli::PrintFatal(err);
    return 1;
  }
  return host.ExitCode();
}

/*
 * Builds the host router in a fixed order. First comes the standard middleware chain, whose CORS
 * origins fall back to "*" when the options give none. Then each API binds its routes, and then
 * cluster sync starts. Sync reloads the settings on demand and asks the realtime broker whether a
 * record is wanted here. The settings API is bound last, so a saved change can tell sync. A
 * failure to start sync or to load the settings fails the whole build.
 */
#include "ormund/apis/router.h"

#include "ormund/apis/backups.h"
#include "ormund/apis/batch.h"
#include "ormund/apis/collections.h"
#include "ormund/apis/dashboard.h"
#include "ormund/apis/files.h"
#include "ormund/apis/health.h"
#include "ormund/apis/logs.h"
#include "ormund/apis/realtime.h"
#include "ormund/apis/record_auth.h"
#include "ormund/apis/record_crud.h"
#include "ormund/apis/settings.h"
#include "ormund/auth/authenticate.h"
#include "ormund/cluster/sync.h"
#include "ormund/core/app.h"
#include "ormund/http/middlewares.h"
#include "ormund/realtime/broker.h"

namespace ormund::apis {

Result<std::unique_ptr<http::Router>> NewRouter(core::App& app, const RouterOptions& opts) {
  auto router = std::make_unique<http::Router>();

  http::ChainOptions chain;
  chain.allowedOrigins = opts.allowedOrigins.empty() ? std::vector<std::string>{"*"}
                                                     : opts.allowedOrigins;
  chain.logger = &app.Logger();
  chain.settings = &app.Settings();
  chain.tokenResolver = auth::NewTokenResolver(app);
  http::UseStandardChain(*router, chain);

  BindHealthApi(app, *router, opts.healthNotes);
  BindRecordAuthApi(app, *router);
  BindRecordCrudApi(app, *router);
  BindBatchApi(app, *router);
  BindBackupsApi(app, *router);
  BindFileApi(app, *router);
  BindCollectionApi(app, *router);
  BindLogsApi(app, *router);
  auto broker = BindRealtimeApi(app, *router);
  // Other nodes on the same database hear of collection, settings and record changes; a record
  // changed elsewhere is read back here only when a realtime client here could be sent it.
  cluster::SyncOptions syncOpts;
  syncOpts.reloadSettings = [&app] { return LoadSettings(app); };
  // The broker is held weakly, so sync does not keep it alive; once it is gone, no record is
  // wanted.
  syncOpts.wantsRecord = [weak = std::weak_ptr<realtime::Broker>(broker)](const records::Collection& c,
                                                                          std::string_view id) {
    auto b = weak.lock();
    return b && b->Wants(c, id);
  };
  auto sync = cluster::StartSync(app, std::move(syncOpts));
  if (!sync.ok()) return sync.error();
  if (Error e = BindSettingsApi(app, *router, [s = *sync] { s->SettingsChanged(); })) return e;
  BindDashboard(*router);
  return router;
}

}  // namespace ormund::apis

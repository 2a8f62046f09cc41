// The backups routes (superusers only; ormund/backups does the work):
//   GET    /api/backups                  [{"key","size","modified"}...], newest first
//   POST   /api/backups                  {"name"?} creates one (204); a second at once gets 400
//   POST   /api/backups/upload           multipart field "file": a backup archive, checked first
//   GET    /api/backups/{key}?token=...  download with a superuser's file token (POST /api/files/token)
//   DELETE /api/backups/{key}            204
//   POST   /api/backups/{key}/restore    checks and stages the archive, then restarts the server
//                                        (204); without a way to restart it asks the operator in
//                                        the log.
// It also runs the scheduled backups of the settings while the router lives.
// Callers: NewRouter. Threads: handlers run concurrently; Backups serialises its operations.
#pragma once

namespace ormund::core {
class App;
}
namespace ormund::http {
class Router;
}

namespace ormund::apis {

void BindBackupsApi(core::App& app, http::Router& router);

}  // namespace ormund::apis

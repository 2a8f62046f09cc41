/*
 * Registers the backup routes, all sharing one Backups object that each handler captures by shared
 * pointer. Each handler checks its caller, hands the work to Backups and maps a failure through
 * failed() to a 400 or 404 reply. Create, Upload and Restore run through fiber::RunBlocking;
 * listing, download and delete run on the handler's own thread. Download is the only route
 * admitted by a query token instead of the superuser check.
 */
#include "ormund/apis/backups.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/apis/detail/submitted_data.h"
#include "ormund/auth/token.h"
#include "ormund/backups/backups.h"
#include "ormund/core/app.h"
#include "ormund/core/auth.h"
#include "ormund/fiber/fiber.h"
#include "ormund/http/errors.h"
#include "ormund/http/middlewares.h"
#include "ormund/http/router.h"
#include "ormund/http/static_files.h"
#include "ormund/log/logger.h"
#include "ormund/records/record.h"
#include "ormund/util/json.h"

namespace ormund::apis {

namespace {

using Json = nlohmann::json;

// Uploaded archives may be far larger than a record body.
constexpr uint64_t kUploadLimit = 4ull << 30;

// Busy and invalid-name errors become 400 with their own text, a missing backup becomes 404, and
// anything else becomes 400 with what in front, e.g. "Failed to delete backup: " followed by the
// error text.
Error failed(std::string_view what, const Error& err) {
  if (Is(err, backups::ErrBusy) || Is(err, backups::ErrInvalidName)) {
    return http::NewBadRequestError(err.Text(), "{}", err);
  }
  if (Is(err, backups::ErrNotFound)) return http::NewNotFoundError(err.Text(), err);
  return http::NewBadRequestError(std::string(what) + " " + err.Text(), "{}", err);
}

// A file token of a superuser in the query parameter "token".
bool tokenAdmits(core::App& app, const http::RequestEvent& ev) {
  // Only a non-empty token is looked up, and it must be a file-type token whose record lies in the
  // superusers collection, so an auth token or another collection's account is refused.
  const std::string token = ev.QueryValue("token");
  if (token.empty()) return false;
  auto rec = auth::FindRecordByToken(app, token, auth::kTokenTypeFile);
  return rec.ok() && rec->collection().name == core::kSuperusers;
}

}  // namespace

void BindBackupsApi(core::App& app, http::Router& router) {
  auto b = std::make_shared<backups::Backups>(app);

  router.GET("/api/backups", [&app, b](http::RequestEvent& ev) -> Error {
    if (Error e = detail::RequireSuperuser(ev)) return e;
    auto list = b->List();
    if (!list.ok()) return failed("Failed to load backups.", list.error());
    Json out = Json::array();
    for (const auto& f : *list) {
      out.push_back({{"key", f.name}, {"size", f.size}, {"modified", f.modified.StoredForm()}});
    }
    return ev.JSON(200, json::Write(out));
  });

  router.POST("/api/backups", [b](http::RequestEvent& ev) -> Error {
    if (Error e = detail::RequireSuperuser(ev)) return e;
    auto body = ev.ReadBody();
    if (!body.ok()) return body.error();
    std::string name;
    // An empty body leaves name empty for Create to handle. A body that is not a JSON object, or
    // whose name is not a string, gets 400; parsing without exceptions turns malformed JSON into a
    // non-object, so it takes the same 400.
    if (!body->empty()) {
      Json in = Json::parse(*body, nullptr, false);
      if (!in.is_object() || (in.contains("name") && !in["name"].is_string())) {
        return http::NewBadRequestError("An error occurred while loading the submitted data.", "{}");
      }
      if (in.contains("name")) name = in["name"].get<std::string>();
    }
    // Snapshot and archive take long: on the blocking pool, not on the I/O thread.
    Result<std::string> made = Error::New("not run");
    // made starts as an error, so if the blocking call never assigns it the request still fails
    // instead of answering 204.
    fiber::RunBlocking([&] { made = b->Create(name); });
    if (!made.ok()) return failed("Failed to create backup:", made.error());
    return ev.NoContent(204);
  });

  router.POST("/api/backups/upload", [b](http::RequestEvent& ev) -> Error {
    if (Error e = detail::RequireSuperuser(ev)) return e;
    auto body = ev.ReadBody();
    if (!body.ok()) return body.error();
    // A missing boundary is turned into a failed parse, so it ends in the same field error as a
    // request with no file part.
    const std::string boundary = detail::MultipartBoundary(ev.Header("Content-Type"));
    auto parts = boundary.empty() ? Result<std::vector<detail::FormPart>>(Error::New("not multipart"))
                                  : detail::ParseMultipart(*body, boundary);
    const detail::FormPart* file = nullptr;
    if (parts.ok()) {
      // When several file parts are named "file", the last one wins; text fields of that name are
      // ignored.
      for (const auto& p : *parts) {
        if (p.isFile && p.name == "file") file = &p;
      }
    }
    if (!file) {
      return http::NewBadRequestError("An error occurred while validating the submitted data.",
                                      R"({"file":{"code":"validation_required","message":"Cannot be blank."}})");
    }
    Error uploaded;
    fiber::RunBlocking([&] { uploaded = b->Upload(file->filename, file->body); });
    if (uploaded) return failed("Failed to upload backup:", uploaded);
    return ev.NoContent(204);
  })
      .Unbind(std::string(http::kBodyLimitId))
      .Bind([](http::RequestEvent& ev, const http::Handler& next) -> Error {
        // The default body limit is unbound for this route and replaced by 4 GiB (4 << 30 bytes),
        // set before the handler reads the body.
        ev.SetBodyLimit(kUploadLimit);
        return next(ev);
      });

  router.GET("/api/backups/{key}", [&app, b](http::RequestEvent& ev) -> Error {
    // This route is admitted by the query token alone; it has no RequireSuperuser check.
    if (!tokenAdmits(app, ev)) {
      return http::NewForbiddenError("Insufficient permissions to access the resource.");
    }
    auto path = b->PathOf(ev.PathValue("key"));
    if (!path.ok()) return http::NewNotFoundError("", path.error());
    // O_NOFOLLOW refuses a symbolic link at the resolved path, and any open failure is answered as
    // not found.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return http::NewNotFoundError();
    http::Content content;
    content.name = ev.PathValue("key");
    content.file = std::make_shared<http::FileHandle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return http::NewNotFoundError();
    content.size = static_cast<int64_t>(st.st_size);
    content.modTime = Time::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
    ev.ResponseHeaders().Set("Content-Disposition", "attachment; filename=" + content.name);
    ev.ResponseHeaders().Set("Content-Type", "application/zip");
    return http::ServeContent(ev, content);
  });

  router.DELETE("/api/backups/{key}", [b](http::RequestEvent& ev) -> Error {
    if (Error e = detail::RequireSuperuser(ev)) return e;
    if (Error e = b->Delete(ev.PathValue("key"))) return failed("Failed to delete backup:", e);
    return ev.NoContent(204);
  });

  router.POST("/api/backups/{key}/restore", [&app, b](http::RequestEvent& ev) -> Error {
    if (Error e = detail::RequireSuperuser(ev)) return e;
    Result<bool> restarting = Error::New("not run");
    fiber::RunBlocking([&] { restarting = b->Restore(ev.PathValue("key")); });
    if (!restarting.ok()) return failed("Failed to restore backup:", restarting.error());
    // Restore returns false when the server cannot restart itself; the 204 is still sent, and a
    // warning asks for a manual restart.
    if (!*restarting) {
      app.Logger().Warn("Restart the server to finish restoring the backup",
                        {{"name", ev.PathValue("key")}});
    }
    return ev.NoContent(204);
  });
}

}  // namespace ormund::apis

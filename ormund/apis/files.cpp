/*
 * Serves the stored files of records' file fields and issues file tokens. download resolves the
 * collection and record and finds the file field whose stored names include the requested
 * filename. For a protected field it requires tokenAdmits. It then builds an http::Content, from a
 * local file descriptor or from ranged reads of the storage backend, picks a content type and
 * disposition, and fills only the headers the response lacks before http::ServeContent sends it.
 * fileToken answers {"token":...} for the authenticated account. Both handlers hold app by
 * reference.
 */
#include "ormund/apis/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ormund/apis/detail/api_errors.h"
#include "ormund/apis/detail/params.h"
#include "ormund/apis/detail/request_info.h"
#include "ormund/auth/authenticate.h"
#include "ormund/auth/token.h"
#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/filesystem/filesystem.h"
#include "ormund/http/errors.h"
#include "ormund/http/router.h"
#include "ormund/http/static_files.h"
#include "ormund/query/record_query.h"
#include "ormund/records/collection.h"
#include "ormund/records/field_types.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/json.h"

namespace ormund::apis {

namespace {

// Types a browser may show inline; every other file is sent as an attachment.
constexpr std::string_view kInlineTypes[] = {
    "image/png",       "image/jpg",      "image/jpeg",       "image/gif",       "image/webp",
    "image/x-icon",    "image/bmp",      "video/webm",       "video/mp4",       "video/3gpp",
    "video/quicktime", "video/x-ms-wmv", "audio/basic",      "audio/aiff",      "audio/mpeg",
    "audio/midi",      "audio/mp3",      "audio/wave",       "audio/wav",       "audio/x-wav",
    "audio/x-mpeg",    "audio/x-m4a",    "audio/aac",        "application/pdf", "application/x-pdf"};

// Cuts the parameters, trailing spaces and case so the type can be matched exactly against
// kInlineTypes: "Image/PNG ; q=1" gives "Image/PNG " at the ';', then "Image/PNG", then
// "image/png".
std::string baseType(std::string_view t) {
  std::string out(t.substr(0, t.find(';')));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when the file token's account passes the collection's view rule for the record.
bool tokenAdmits(core::App& app, const query::CollectionPtr& c, const records::Record& rec,
                 const http::RequestEvent& ev) {
  // The token comes from the query string, so a plain link can carry it; no token means no access.
  std::string token = ev.QueryValue("token");
  if (token.empty()) return false;
  // Only tokens of the file type are accepted, and a failed lookup denies rather than erroring.
  auto account = auth::FindRecordByToken(app, token, auth::kTokenTypeFile);
  if (!account.ok()) return false;
  query::RequestInfo info = detail::MakeRequestInfo(ev);
  info.auth = std::make_shared<const records::Record>(std::move(*account));
  if (info.IsSuperuser()) return true;
  // A null view rule admits only superusers, and superusers have already returned above.
  if (!c->viewRule) return false;
  auto cond = query::RuleCondition(app, c, c->viewRule, info);
  if (!cond.ok()) return false;
  // A rule that yields no condition to check admits every account that reaches it.
  if (!*cond) return true;
  bool match = false;
  // The filter is checked against the stored row of this record; a read error counts as no match.
  Error err = app.DataDB().Read([&](db::Conn& conn) -> Error {
    auto m = query::RecordMatches(conn, c, rec.Id(), {**cond});
    if (!m.ok()) return m.error();
    match = *m;
    return Error();
  });
  return !err && match;
}

// Every refusal below answers 404, so a caller cannot tell a missing record from a missing or
// protected file.
Error download(core::App& app, http::RequestEvent& ev) {
  auto c = app.Records().FindCachedCollection(ev.PathValue("collection"));
  if (!c.ok()) return http::NewNotFoundError("Missing or invalid collection context.", c.error());
  const std::string recordId = ev.PathValue("recordId");
  const std::string filename = ev.PathValue("filename");
  if (recordId.empty() || filename.empty()) return http::NewNotFoundError();
  auto rec = app.Records().FindRecordById((*c)->id, recordId);
  if (!rec.ok()) return http::NewNotFoundError("", rec.error());

  const records::FileField* field = nullptr;
  // Fields are scanned in definition order and the first file field whose value list holds the
  // filename wins. A file that exists in storage but is no longer named on the record is never
  // served.
  for (const auto& f : (*c)->fields()) {
    auto* ff = dynamic_cast<const records::FileField*>(f.get());
    if (!ff) continue;
    auto names = rec->GetStringList(ff->name);
    if (std::find(names.begin(), names.end(), filename) != names.end()) {
      field = ff;
      break;
    }
  }
  if (!field) return http::NewNotFoundError();
  if (field->isProtected && !tokenAdmits(app, *c, *rec, ev)) return http::NewNotFoundError();

  // The key uses the collection's id, not the name or id given in the path, so both spellings
  // reach the same file.
  const std::string key = (*c)->id + "/" + rec->Id() + "/" + filename;
  // The filename comes straight from the path, so the key is validated before any storage access.
  if (Error e = filesystem::ValidateKey(key)) return http::NewNotFoundError("", e);

  auto& files = app.Files();
  http::Content content;
  content.name = filename;
  const std::string path = files.LocalPath(key);
  // An empty local path means the backend keeps no local files.
  if (!path.empty()) {
    // O_NOFOLLOW refuses a symlink as the last path component, and O_CLOEXEC keeps the descriptor
    // out of child processes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return http::NewNotFoundError("", Error::New(std::strerror(errno)));
    content.file = std::make_shared<http::FileHandle>(fd);
    struct stat st {};
    // Directories and other non-regular files are not served.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return http::NewNotFoundError();
    content.size = static_cast<int64_t>(st.st_size);
    // Seconds and nanoseconds are joined into one nanosecond count: tv_sec 10 and tv_nsec 5 give
    // 10000000005.
    content.modTime = Time::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                                          st.st_mtim.tv_nsec);
  } else {
    // A backend without local files (object storage): read in pieces, only the ranges asked for.
    auto info = files.Stat(key);
    if (!info.ok()) return http::NewNotFoundError("", info.error());
    content.size = info->size;
    content.modTime = info->modTime;
    // key is captured by value and files by reference. ServeContent calls this only for the byte
    // ranges it sends.
    content.read = [&files, key](int64_t offset, int64_t length, const filesystem::ReadSink& sink) {
      return files.ReadRange(key, offset, length, sink);
    };
  }

  // The stored file's type: by its extension, else by its first bytes.
  size_t dot = filename.rfind('.');
  // The extension is passed with its dot, e.g. ".png"; a name without a dot goes straight to
  // sniffing.
  std::string type = dot == std::string::npos ? std::string() : http::TypeByExtension(filename.substr(dot));
  if (type.empty()) {
    // At most the first 512 bytes are read, fewer for a smaller file. A failed read sniffs empty
    // text.
    auto head = http::ReadContent(content, 0, std::min<int64_t>(512, content.size));
    type = http::DetectContentType(head.ok() ? *head : std::string());
  }
  const std::string base = baseType(type);
  bool inlineType = std::find(std::begin(kInlineTypes), std::end(kInlineTypes), base) != std::end(kInlineTypes);
  // Only a parsable true value forces an attachment; an unparsable value leaves the inline
  // decision as it is.
  auto forced = detail::ParseBool(ev.QueryValue("download"));
  if (forced.ok() && *forced) inlineType = false;

  http::Headers& h = ev.ResponseHeaders();
  // Headers already set for this response win over the defaults below.
  auto setIfMissing = [&](std::string_view name, const std::string& value) {
    if (!h.Has(name)) h.Set(name, value);
  };
  setIfMissing("Content-Disposition", (inlineType ? "inline; filename=" : "attachment; filename=") + filename);
  setIfMissing("Content-Type", type);
  // sandbox and default-src 'none' stop a served HTML or SVG file from running scripts in the
  // site's origin.
  setIfMissing("Content-Security-Policy",
               "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
  // Files are cached for 30 days (2592000 s) and may be served stale for one more day (86400 s)
  // while being revalidated.
  setIfMissing("Cache-Control", "max-age=2592000, stale-while-revalidate=86400");
  // X-Frame-Options is removed outright, so the file can be shown in a frame.
  h.Del("X-Frame-Options");

  // ServeContent applies the conditional and range handling, using size and modTime set above.
  return http::ServeContent(ev, content);
}

// RequireAuth admits any authenticated caller, but a caller with no auth record still gets 401
// below.
Error fileToken(core::App& app, http::RequestEvent& ev) {
  if (Error e = detail::RequireAuth(ev)) return e;
  auto account = auth::AuthRecord(ev);
  if (!account) return http::NewUnauthorizedError("The request requires valid record authorization token.");
  auto token = auth::NewFileToken(app, *account);
  if (!token.ok()) return http::NewBadRequestError("Failed to generate file token.", "{}", token.error());
  std::string out;
  json::Writer(out).BeginObject().Key("token").String(*token).EndObject();
  return ev.JSON(200, out);
}

}  // namespace

// Registers the download and file-token routes.
void BindFileApi(core::App& app, http::Router& router) {
  router.GET("/api/files/{collection}/{recordId}/{filename}",
             [&app](http::RequestEvent& ev) { return download(app, ev); });
  router.POST("/api/files/token", [&app](http::RequestEvent& ev) { return fileToken(app, ev); });
}

}  // namespace ormund::apis

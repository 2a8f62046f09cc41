/*
 * Stores files as objects of one bucket through an S3Client. Each operation checks the key, builds
 * one or more Requests, and maps the replies: 404 becomes ErrNotFound, and any other unexpected
 * status becomes ReplyError. Uploads above the threshold go through a multipart upload that is
 * aborted on failure. Range reads are split into Range GETs of at most readChunk bytes.
 * DeletePrefix alternates one listing page with one batch delete.
 */
#include "ormund/filesystem/s3_filesystem.h"

#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace ormund::filesystem {

namespace {

using Req = S3Client::Request;

bool is2xx(long status) { return status >= 200 && status < 300; }

// "Wed, 16 Dec 2026 06:00:00 GMT" as a time; zero when it does not parse.
Time parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return Time();
  return Time::FromUnixNanos(static_cast<int64_t>(timegm(&tm)) * 1000000000LL);
}

// MD5 gives 16 bytes, so the buffer is 4*((16+2)/3)+1 = 25 bytes, room for EVP_EncodeBlock's 24
// characters and its terminating NUL. The resize then trims it to the 24 characters.
std::string base64Md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Wrapping with %w keeps Is(err, ErrNotFound) true and adds the key to the text.
Error notFound(std::string_view key) { return Errorf("%w: %s", ErrNotFound, key); }

}  // namespace

S3FileSystem::S3FileSystem(S3StorageOptions opts, std::unique_ptr<S3Client> client)
    : opts_(std::move(opts)), client_(std::move(client)) {}

Result<std::unique_ptr<S3FileSystem>> S3FileSystem::New(S3StorageOptions opts) {
  // 5 << 20 is 5242880 bytes, S3's smallest part other than the last. A listing page cannot exceed
  // 1000 keys, which is also the most one batch delete takes.
  if (opts.partSize < (5 << 20)) return Error::New("s3: the part size must be at least 5 MiB");
  if (opts.readChunk <= 0 || opts.listPageSize <= 0 || opts.listPageSize > 1000) {
    return Error::New("s3: invalid read chunk or listing page size");
  }
  auto client = S3Client::New(opts.s3);
  if (!client.ok()) return client.error();
  return std::unique_ptr<S3FileSystem>(new S3FileSystem(std::move(opts), std::move(*client)));
}

// A HEAD on the bucket itself (empty key) shows whether the endpoint, bucket and credentials work;
// any non-2xx status becomes a ReplyError.
Error S3FileSystem::Check() {
  Req r;
  r.method = "HEAD";
  r.noBody = true;
  auto resp = client_->Do(r);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return S3Client::ReplyError(r, *resp);
  return Error();
}

Error S3FileSystem::Upload(std::string_view key, std::string_view bytes) {
  if (Error err = ValidateKey(key)) return err;
  // Bodies up to multipartThreshold bytes go up in one PUT, which is idempotent and so may be
  // retried.
  if (static_cast<int64_t>(bytes.size()) > opts_.multipartThreshold) return uploadMultipart(std::string(key), bytes);
  Req r;
  r.method = "PUT";
  r.key = key;
  r.body = bytes;
  auto resp = client_->Do(r);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return S3Client::ReplyError(r, *resp);
  return Error();
}

Error S3FileSystem::uploadMultipart(const std::string& key, std::string_view bytes) {
  Req create;
  create.method = "POST";
  create.key = key;
  create.query = {{"uploads", ""}};
  create.idempotent = false;  // a second attempt would start a second upload
  auto created = client_->Do(create);
  if (!created.ok()) return created.error();
  if (!is2xx(created->status)) return S3Client::ReplyError(create, *created);
  const std::string uploadId = XmlText(created->body, "UploadId");
  if (uploadId.empty()) return Errorf("s3: POST %s: no upload id in the reply", key);

  // S3 allows 10000 parts: larger files get larger parts.
  const int64_t size = static_cast<int64_t>(bytes.size());
  // With an 8 MiB part size (8388608 bytes), 100000000 bytes make 12 parts, the last one 7725312
  // bytes. Only files above about 52 GB with 5 MiB parts need larger parts.
  const int64_t partSize = std::max(opts_.partSize, (size + 9999) / 10000);
  auto run = [&]() -> Error {
    std::string complete = "<CompleteMultipartUpload>";
    int n = 0;
    // Parts are numbered from 1. Each part PUT is idempotent and may be retried, and its ETag goes
    // into the completion body in part order.
    for (int64_t off = 0; off < size; off += partSize) {
      ++n;
      Req part;
      part.method = "PUT";
      part.key = key;
      part.query = {{"partNumber", std::to_string(n)}, {"uploadId", uploadId}};
      part.body = bytes.substr(static_cast<size_t>(off), static_cast<size_t>(std::min(partSize, size - off)));
      auto resp = client_->Do(part);
      if (!resp.ok()) return resp.error();
      if (!is2xx(resp->status)) return S3Client::ReplyError(part, *resp);
      const std::string etag = resp->Header("etag");
      if (etag.empty()) return Errorf("s3: PUT %s: no ETag for part %d", key, n);
      // The ETag comes with quote marks, which are escaped here.
      complete += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + XmlEscape(etag) + "</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    Req done;
    done.method = "POST";
    done.key = key;
    done.query = {{"uploadId", uploadId}};
    done.body = complete;
    done.idempotent = false;
    auto resp = client_->Do(done);
    if (!resp.ok()) return resp.error();
    // A completion can fail after its 200 status: the error is then the body.
    if (!is2xx(resp->status) || resp->body.find("<Error>") != std::string::npos) {
      return S3Client::ReplyError(done, *resp);
    }
    return Error();
  };
  Error err = run();
  if (!err) return Error();
  // A failed upload is aborted so its parts are not left stored. A 404 counts as the upload
  // already being gone, and the first error stays the one that is wrapped.
  Req abort;
  abort.method = "DELETE";
  abort.key = key;
  abort.query = {{"uploadId", uploadId}};
  auto aborted = client_->Do(abort);
  if (!aborted.ok()) return Errorf("%w (aborting the upload failed too: %s)", err, aborted.error().Text());
  if (!is2xx(aborted->status) && aborted->status != 404) {
    return Errorf("%w (aborting the upload failed too: %s)", err, S3Client::ReplyError(abort, *aborted).Text());
  }
  return err;
}

// The whole object is held in memory; ReadRange reads in pieces.
Result<std::string> S3FileSystem::Read(std::string_view key) {
  if (Error err = ValidateKey(key)) return err;
  Req r;
  r.method = "GET";
  r.key = key;
  auto resp = client_->Do(r);
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return notFound(key);
  if (!is2xx(resp->status)) return S3Client::ReplyError(r, *resp);
  return std::move(resp->body);
}

Result<FileInfo> S3FileSystem::Stat(std::string_view key) {
  if (Error err = ValidateKey(key)) return err;
  Req r;
  r.method = "HEAD";
  r.key = key;
  r.noBody = true;
  auto resp = client_->Do(r);
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return notFound(key);
  if (!is2xx(resp->status)) return S3Client::ReplyError(r, *resp);
  FileInfo info;
  const std::string length = resp->Header("content-length");
  char* end = nullptr;
  // Content-Length must be a non-negative decimal number with nothing after it; a missing or
  // malformed value is an error.
  info.size = std::strtoll(length.c_str(), &end, 10);
  if (length.empty() || *end != '\0' || info.size < 0) return Errorf("s3: HEAD %s: no valid Content-Length", key);
  info.modTime = parseHTTPDate(resp->Header("last-modified"));
  return info;
}

Result<bool> S3FileSystem::Exists(std::string_view key) {
  auto info = Stat(key);
  if (info.ok()) return true;
  // Only ErrNotFound means false; any other failure of Stat is passed on.
  if (Is(info.error(), ErrNotFound)) return false;
  return info.error();
}

// With a readChunk of 1 MiB, offset 0 and 2.5 MiB to read, three GETs are made: bytes=0-1048575,
// 1048576-2097151 and 2097152-2621439.
Error S3FileSystem::ReadRange(std::string_view key, int64_t offset, int64_t length, const ReadSink& sink) {
  if (Error err = ValidateKey(key)) return err;
  if (offset < 0 || length < 0) return Errorf("reading %s: invalid range", key);
  // One GET per chunk, each handed on before the next is asked for: at most a chunk in memory.
  while (length > 0) {
    const int64_t n = std::min(length, opts_.readChunk);
    Req r;
    r.method = "GET";
    r.key = key;
    r.unsignedHeaders = {{"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + n - 1)}};
    auto resp = client_->Do(r);
    if (!resp.ok()) return resp.error();
    if (resp->status == 404) return notFound(key);
    // A server that ignores Range answers 200 with the whole object, whose start matches the range
    // only at offset 0; that body is then cut to n bytes.
    if (resp->status != 206 && !(resp->status == 200 && offset == 0)) return S3Client::ReplyError(r, *resp);
    if (resp->body.size() > static_cast<size_t>(n)) resp->body.resize(static_cast<size_t>(n));  // a 200 of it all
    if (resp->body.size() < static_cast<size_t>(n)) {
      return Errorf("s3: GET %s: the file is shorter than the range", key);
    }
    if (Error err = sink(resp->body)) return err;
    offset += n;
    length -= n;
  }
  return Error();
}

Error S3FileSystem::Delete(std::string_view key) {
  // S3 answers a DELETE of a missing key with success; a missing file is an error here.
  auto exists = Exists(key);
  if (!exists.ok()) return exists.error();
  if (!*exists) return notFound(key);
  Req r;
  r.method = "DELETE";
  r.key = key;
  auto resp = client_->Do(r);
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return notFound(key);
  if (!is2xx(resp->status)) return S3Client::ReplyError(r, *resp);
  return Error();
}

Error S3FileSystem::deleteBatch(const std::vector<std::string>& keys) {
  // In quiet mode the reply lists only the keys that failed. S3 asks for Content-MD5 on a batch
  // delete, and a batch holds at most listPageSize keys, never more than 1000.
  std::string body = "<Delete><Quiet>true</Quiet>";
  for (const auto& k : keys) body += "<Object><Key>" + XmlEscape(k) + "</Key></Object>";
  body += "</Delete>";
  Req r;
  r.method = "POST";
  r.query = {{"delete", ""}};
  r.headers = {{"Content-MD5", base64Md5(body)}, {"Content-Type", "application/xml"}};
  r.body = body;  // deleting the same keys again is harmless: may be retried
  auto resp = client_->Do(r);
  if (!resp.ok()) return resp.error();
  if (!is2xx(resp->status)) return S3Client::ReplyError(r, *resp);
  // Keys that could not be deleted come back as <Error> entries of a 200 reply.
  if (size_t at = resp->body.find("<Error>"); at != std::string::npos) {
    std::string_view entry = std::string_view(resp->body).substr(at);
    // Only the first failed key is reported.
    return Errorf("s3: deleting %s: %s: %s", XmlText(entry, "Key"), XmlText(entry, "Code"), XmlText(entry, "Message"));
  }
  return Error();
}

Error S3FileSystem::DeletePrefix(std::string_view prefix) {
  if (Error err = ValidateKey(prefix, true)) return err;
  // The prefix names a folder: "a/b" must not take "a/bc/...".
  std::string p(prefix);
  if (p.back() != '/') p += '/';
  // Listing and deleting in turn: each page is deleted before the next is listed (the
  // continuation token names the last key listed, which need not exist any more).
  std::string token;
  for (;;) {
    Req list;
    list.method = "GET";
    // list-type 2 selects ListObjectsV2; max-keys follows the listing page size.
    list.query = {{"list-type", "2"}, {"prefix", p}, {"max-keys", std::to_string(opts_.listPageSize)}};
    if (!token.empty()) list.query.emplace_back("continuation-token", token);
    auto resp = client_->Do(list);
    if (!resp.ok()) return resp.error();
    if (!is2xx(resp->status)) return S3Client::ReplyError(list, *resp);
    std::vector<std::string> keys;
    // Each <Contents> holds one <Key>; nothing else in the reply has that tag.
    for (auto& k : XmlTexts(resp->body, "Key")) keys.push_back(std::move(k));
    if (!keys.empty()) {
      if (Error err = deleteBatch(keys)) return err;
    }
    // A missing IsTruncated also ends the loop, like "false".
    if (XmlText(resp->body, "IsTruncated") != "true") return Error();
    token = XmlText(resp->body, "NextContinuationToken");
    if (token.empty()) return Errorf("s3: listing %s: a truncated page without a continuation token", p);
  }
}

}  // namespace ormund::filesystem

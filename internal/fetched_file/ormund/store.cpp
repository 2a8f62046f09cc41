/*
 * Maps Store calls onto the application's record store for the fetched_files collection: each
 * method looks up or saves records through app_.Records() and returns its errors unchanged, and
 * fromRecord turns a record into a FetchedFile.
 */
#include "internal/fetched_file/ormund/store.h"

#include "ormund/core/app.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"

namespace fetched_file::host {

namespace records = ormund::records;

namespace {

constexpr char kCollection[] = "fetched_files";

FetchedFile fromRecord(const records::Record& r) {
  FetchedFile f;
  f.ID = r.Id();
  f.LinkID = r.GetString("link");
  f.File = r.GetString("file");
  f.Created = r.GetDateTime("created");
  f.Updated = r.GetDateTime("updated");
  return f;
}

}  // namespace

ormund::Result<std::string> Store::Create(const std::string& linkID, std::string fileBytes,
                                            const std::string& filename) {
  // The file is built before the collection is looked up, so bytes that FromBytes rejects fail
  // without touching the store.
  auto file = records::File::FromBytes(std::move(fileBytes), filename);
  if (!file) return file.error();
  auto collection = app_.Records().FindCollection(kCollection);
  if (!collection) return collection.error();
  records::Record r(*collection);
  r.SetText("link", linkID);
  r.SetFile("file", std::move(*file));
  if (auto err = app_.Records().SaveRecord(r)) return err;
  return r.Id();
}

ormund::Result<FetchedFile> Store::Get(const std::string& id) {
  auto r = app_.Records().FindRecordById(kCollection, id);
  if (!r) return r.error();
  return fromRecord(*r);
}

ormund::Result<std::vector<FetchedFile>> Store::GetByLink(const std::string& linkID) {
  // linkID is bound as the {:linkID} parameter rather than written into the filter text;
  // "-created" sorts newest first.
  auto found = app_.Records().FindRecordsByFilter(kCollection, "link = {:linkID}", "-created", 0, 0,
                                                  {{"linkID", linkID}});
  if (!found) return found.error();
  std::vector<FetchedFile> out;
  out.reserve(found->size());
  for (const auto& r : *found) out.push_back(fromRecord(r));
  return out;
}

ormund::Error Store::Delete(const std::string& id) {
  // Delete needs the loaded record, so a missing id fails here with the look-up error.
  auto r = app_.Records().FindRecordById(kCollection, id);
  if (!r) return r.error();
  return app_.Records().DeleteRecord(*r);
}

std::shared_ptr<Store> New(ormund::core::App& app) { return std::make_shared<Store>(app); }

}  // namespace fetched_file::host

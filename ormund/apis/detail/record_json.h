// Private to ormund/apis; include the Bind*Api headers instead.
// Record JSON as the records API shows it, and the expansion of relations.
//   - one member per field that is not hidden (password fields never), plus "collectionId",
//     "collectionName" and, when relations were expanded, "expand"; keys in byte order;
//   - in an auth collection, "email" only for superusers, for the account itself, or when the
//     account's "emailVisibility" is on.
// Expansion: "expand" is a comma-separated list of relation paths ("link", "a.b", "x_via_rel");
// each related record is included only when its collection's view rule admits the client. A path
// that cannot be expanded is logged at warn level and left out.
// Thread-safe: per request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormund/query/request_info.h"

namespace ormund::core {
class App;
}
namespace ormund::records {
class Collection;
class Record;
}  // namespace ormund::records

namespace ormund::apis::detail {

using query::RequestInfo;

// Field name -> JSON text (an object, or an array of objects).
using ExpandMap = std::map<std::string, std::string>;

class RecordWriter {
 public:
  RecordWriter(const records::Collection& c, const RequestInfo& info);
  // Appends the record's JSON object; expand may be null or empty (then no "expand" member).
  void Append(std::string& out, const records::Record& r, const ExpandMap* expand = nullptr) const;
  std::string Write(const records::Record& r, const ExpandMap* expand = nullptr) const {
    std::string out;
    Append(out, r, expand);
    return out;
  }

 private:
  struct Entry {
    std::string key;
    int field = -1;  // -1: collectionId / collectionName / expand
    enum class Kind { Field, CollectionId, CollectionName, Expand } kind = Kind::Field;
    bool email = false;
  };
  const records::Collection& c_;
  std::vector<Entry> entries_;
  std::string authCollection_, authId_;
  bool superuser_ = false;
};

// The expansions of each record (same order as recs).
std::vector<ExpandMap> ExpandRecords(core::App& app, const std::vector<records::Record>& recs,
                                     std::string_view expand, const RequestInfo& info);

}  // namespace ormund::apis::detail

/*
 * Finds the account that a login identity names and checks its password. FindByIdentity chooses
 * which identity fields to search and calls findBy for each one. findBy builds a filter on one
 * field with the identity as a bound parameter; for e-mail fields it retries with the lower-cased
 * identity. Any error other than db::ErrNoRows ends the search and is returned.
 */
#include "ormund/auth/login.h"

#include <cctype>

#include "ormund/core/app.h"
#include "ormund/db/database.h"
#include "ormund/records/collection.h"
#include "ormund/records/field_types.h"
#include "ormund/records/password.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"

namespace ormund::auth {

namespace {

Result<records::Record> findBy(core::App& app, const records::Collection& c,
                               std::string_view field, std::string_view identity) {
  const records::Field* f = c.FieldByName(field);
  // The field name is pasted into the filter text, so it must exist and pass IsSafeIdent. An
  // unknown field reads as no rows.
  if (!f || !db::IsSafeIdent(field)) return db::ErrNoRows;
  if (f->Type() == "email") {
    // Stored addresses keep the case they were written in; a login matches either case.
    auto r = app.Records().FindFirstRecordByFilter(c.id, std::string(field) + " = {:identity}",
                                                   {{"identity", std::string(identity)}});
    if (r.ok() || !Is(r.error(), db::ErrNoRows)) return r;
    std::string lower(identity);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == identity) return r;
    return app.Records().FindFirstRecordByFilter(c.id, std::string(field) + " = {:identity}",
                                                 {{"identity", lower}});
  }
  return app.Records().FindFirstRecordByFilter(c.id, std::string(field) + " = {:identity}",
                                               {{"identity", std::string(identity)}});
}

}  // namespace

Result<records::Record> FindByIdentity(core::App& app, const records::Collection& c,
                                       const AuthOptions& opts, std::string_view identity,
                                       std::string_view identityField) {
  if (identity.empty()) return db::ErrNoRows;
  if (!identityField.empty()) return findBy(app, c, identityField, identity);
  bool emailIdentity = false;
  for (const auto& f : opts.identityFields) emailIdentity |= f == kEmailField;
  // An identity shaped like an address is searched only in "email". Any other identity skips
  // "email" and tries the remaining fields in list order.
  if (emailIdentity && records::IsEmail(identity)) return findBy(app, c, kEmailField, identity);
  for (const auto& f : opts.identityFields) {
    if (f == kEmailField && emailIdentity && !records::IsEmail(identity)) continue;
    auto r = findBy(app, c, f, identity);
    if (r.ok() || !Is(r.error(), db::ErrNoRows)) return r;
  }
  return db::ErrNoRows;
}

bool CheckAccountPassword(const records::Record& account, std::string_view plain) {
  std::string hash = account.GetString(kPasswordField);
  // An empty stored hash or an empty password gives false without calling CheckPassword.
  if (hash.empty() || plain.empty()) return false;
  return records::CheckPassword(hash, plain);
}

}  // namespace ormund::auth

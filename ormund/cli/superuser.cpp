/*
 * Carries out the superuser subcommands. RunSuperuser picks a handler by name, and each handler
 * validates the email argument, finds the account in the superusers collection by an email filter,
 * then changes it through the record store. Each handler prints one green line on success and
 * returns failures as Error values carrying the user-facing text. Every password change goes
 * through setPassword, which also replaces the token key.
 */
#include "ormund/cli/superuser.h"

#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/core/auth.h"
#include "ormund/core/console.h"
#include "ormund/db/database.h"
#include "ormund/records/field_types.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "ormund/util/random.h"

namespace ormund::cli {

namespace console = core::console;
using core::kSuperusers;

namespace {

// The alphabet for token keys: 26 lower-case letters, 26 upper-case letters and 10 digits.
constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

Result<records::Record> findByEmail(core::App& app, const std::string& email) {
  // The address is passed as the named parameter email rather than written into the filter text.
  return app.Records().FindFirstRecordByFilter(kSuperusers, "email = {:email}", {{"email", email}});
}

// Sets the password and a fresh token key (so tokens issued under the old password stop working).
void setPassword(records::Record& r, const std::string& password) {
  r.SetText("password", password);
  // 50 characters drawn from kAlnum.
  r.SetText("tokenKey", RandomString(50, kAlnum));
}

// With upsert, an account already holding the email is updated. Without it, the handler always
// starts from a new record, so SaveRecord alone decides what happens to an email that is already
// taken.
Error upsertOrCreate(core::App& app, const std::vector<std::string>& args, bool upsert) {
  // Any arguments after the first two are ignored.
  if (args.size() < 2) return Error::New("Missing email and password arguments.");
  const std::string& email = args[0];
  if (email.empty() || !records::IsEmail(email)) return Error::New("Missing or invalid email address.");

  auto coll = app.Records().FindCachedCollection(kSuperusers);
  if (!coll.ok()) return Errorf("Failed to fetch %q collection: %w.", kSuperusers, coll.error());

  records::Record account(*coll);
  if (upsert) {
    auto found = findByEmail(app, email);
    if (found.ok()) {
      account = std::move(*found);
    } else if (!Is(found.error(), db::ErrNoRows)) {
      return Errorf("Failed to upsert superuser account: %w.", found.error());
    }
  }
  // Only a new record gets the email and verified set; an existing account keeps its own, and only
  // its password and token key change.
  if (account.IsNew()) {
    account.SetText("email", email);
    account.Set("verified", true);
  }
  setPassword(account, args[1]);
  if (auto err = app.Records().SaveRecord(account)) {
    return upsert ? Errorf("Failed to upsert superuser account: %w.", err)
                  : Errorf("Failed to create new superuser account: %w.", err);
  }
  console::Green(upsert ? Sprintf("Successfully saved superuser %q!\n", email)
                        : Sprintf("Successfully created new superuser %q!\n", email));
  return Error();
}

Error update(core::App& app, const std::vector<std::string>& args) {
  if (args.size() < 2) return Error::New("Missing email and password arguments.");
  const std::string& email = args[0];
  if (email.empty() || !records::IsEmail(email)) return Error::New("Missing or invalid email address.");

  // The collection is looked up first, so a missing collection is reported as such rather than as
  // a missing account.
  auto coll = app.Records().FindCachedCollection(kSuperusers);
  if (!coll.ok()) return Errorf("Failed to fetch %q collection: %w.", kSuperusers, coll.error());

  auto account = findByEmail(app, email);
  // Any lookup failure, not only ErrNoRows, is reported as a missing account.
  if (!account.ok()) return Errorf("Superuser with email %q doesn't exist.", email);
  setPassword(*account, args[1]);
  if (auto err = app.Records().SaveRecord(*account)) {
    return Errorf("Failed to change superuser %q password: %w.", email, err);
  }
  console::Green(Sprintf("Successfully changed superuser %q password!\n", email));
  return Error();
}

// Deleting is idempotent: when the lookup fails, a green line is printed and no error is returned.
Error remove(core::App& app, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || !records::IsEmail(args[0])) {
    return Error::New("Invalid or missing email address.");
  }
  const std::string& email = args[0];
  auto account = findByEmail(app, email);
  if (!account.ok()) {
    console::Green(Sprintf("Superuser %q is missing or already deleted.\n", email));
    return Error();
  }
  if (auto err = app.Records().DeleteRecord(*account)) {
    return Errorf("Failed to delete superuser %q: %w.", email, err);
  }
  console::Green(Sprintf("Successfully deleted superuser %q!\n", email));
  return Error();
}

Error otp(core::App& app, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || !records::IsEmail(args[0])) {
    return Error::New("Invalid or missing email address.");
  }
  const std::string& email = args[0];
  auto account = findByEmail(app, email);
  if (!account.ok()) return Errorf("Superuser with email %q doesn't exist.", email);

  // The OTP settings come from the account's own collection, and a code is issued only when OTP is
  // enabled there.
  core::AuthOptions opts = core::ReadAuthOptions(account->collection());
  if (!opts.otpEnabled) return Error::New("OTP is not enabled for the _superusers collection.");

  auto rec = app.Records().NewRecord(core::kOtps);
  if (!rec.ok()) return Errorf("Failed to create OTP: %w", rec.error());
  // A length of zero or less falls back to 8 digits; otpLength 6 gives a six-digit code.
  std::string pass = RandomString(static_cast<size_t>(opts.otpLength > 0 ? opts.otpLength : 8),
                                  "0123456789");
  // The OTP record points at the superuser through the collection id and the record id.
  rec->SetText("collectionRef", account->collection().id);
  rec->SetText("recordRef", account->Id());
  rec->SetText("password", pass);
  if (auto err = app.Records().SaveRecord(*rec)) return Errorf("Failed to create OTP: %w", err);

  console::Green(Sprintf("Successfully created OTP for superuser %q:\n", email));
  console::Out(Sprintf("\n├─ Id:    %s\n", rec->Id()));
  console::Out(Sprintf("├─ Pass:  %s\n", pass));
  // The validity printed is otpDuration as the options give it, in seconds.
  console::Out(Sprintf("└─ Valid: %ds\n\n", opts.otpDuration));
  return Error();
}

}  // namespace

// Names are matched exactly and case-sensitively; "delete" runs remove. Any other name returns an
// error naming it.
Error RunSuperuser(core::App& app, std::string_view sub, const std::vector<std::string>& args) {
  if (sub == "upsert") return upsertOrCreate(app, args, true);
  if (sub == "create") return upsertOrCreate(app, args, false);
  if (sub == "update") return update(app, args);
  if (sub == "delete") return remove(app, args);
  if (sub == "otp") return otp(app, args);
  return Errorf("unknown command %q for %q", sub, "superuser");
}

}  // namespace ormund::cli

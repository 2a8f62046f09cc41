// The host's own migrations: the account collections `_superusers` (administrators) and `users`
// (open registration, each account reaches only itself), and `_otps` (one-time passwords).
#include <nlohmann/json.hpp>

#include "ormund/core/app.h"
#include "ormund/core/auth.h"
#include "ormund/migrations/registry.h"
#include "ormund/records/collection.h"
#include "ormund/records/store.h"
#include "ormund/util/random.h"

namespace ormund::migrations {

using core::kOtps;
using core::kSuperusers;
using core::kUsers;

namespace {

using Json = nlohmann::json;

// The alphabet for the 50-character token secrets that authOptions generates.
constexpr std::string_view kSecretAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Builds one field definition. The common members are set first and opts then overwrites them; for
// example {"system": true} replaces the default false.
Json field(std::string_view type, std::string_view name, Json opts) {
  Json f = {{"id", records::MakeFieldId(type, name)},
            {"name", name},
            {"type", type},
            {"hidden", false},
            {"presentable", false},
            {"system", false}};
  // Autodate fields get no "required" member at all; every other type starts as not required.
  if (type != "autodate") f["required"] = false;
  for (auto& [k, v] : opts.items()) f[k] = v;
  return f;
}

// The primary key shared by all three collections: a fixed id, exactly 15 lowercase letters and
// digits, generated by the pattern when absent.
Json idField() {
  return {{"id", "text3208210256"},     {"name", "id"},
          {"type", "text"},             {"hidden", false},
          {"presentable", false},       {"system", true},
          {"required", true},           {"primaryKey", true},
          {"min", 15},                  {"max", 15},
          {"pattern", "^[a-z0-9]+$"},   {"autogeneratePattern", "[a-z0-9]{15}"}};
}

// created is set on create only, while updated is set on both create and update. Both carry fixed
// ids.
void autodates(Json& fields) {
  fields.push_back({{"id", "autodate2990389176"}, {"name", "created"}, {"type", "autodate"},
                    {"hidden", false}, {"presentable", false}, {"system", false},
                    {"onCreate", true}, {"onUpdate", false}});
  fields.push_back({{"id", "autodate3332085495"}, {"name", "updated"}, {"type", "autodate"},
                    {"hidden", false}, {"presentable", false}, {"system", false},
                    {"onCreate", true}, {"onUpdate", true}});
}

// The system fields of every account collection, in this order: id; password (hidden, at least 8
// characters); tokenKey (hidden, 30 to 60 characters, generated as 50 letters and digits); email
// (required); and the two flags.
Json authFields() {
  Json fields = Json::array();
  fields.push_back(idField());
  fields.push_back(field("password", "password",
                         {{"system", true}, {"hidden", true}, {"required", true}, {"min", 8},
                          {"max", 0}, {"cost", 10}, {"pattern", ""}}));
  fields.push_back(field("text", "tokenKey",
                         {{"system", true}, {"hidden", true}, {"required", true}, {"min", 30},
                          {"max", 60}, {"pattern", ""}, {"autogeneratePattern", "[a-zA-Z0-9]{50}"},
                          {"primaryKey", false}}));
  fields.push_back(field("email", "email",
                         {{"system", true}, {"required", true}, {"exceptDomains", nullptr},
                          {"onlyDomains", nullptr}}));
  fields.push_back(field("bool", "emailVisibility", {{"system", true}}));
  fields.push_back(field("bool", "verified", {{"system", true}}));
  return fields;
}

// Each call draws five fresh secrets, one per token kind. authSeconds is the only varying input
// and becomes the authToken duration: 86400 for `_superusers` and 604800 for `users`.
Json authOptions(int authSeconds) {
  auto secret = [] { return RandomString(50, kSecretAlphabet); };
  return {
      {"authRule", ""},
      {"manageRule", nullptr},
      {"passwordAuth", {{"enabled", true}, {"identityFields", {"email"}}}},
      {"otp", {{"enabled", false}, {"duration", 180}, {"length", 8}}},
      {"mfa", {{"enabled", false}, {"duration", 1800}, {"rule", ""}}},
      {"authToken", {{"duration", authSeconds}, {"secret", secret()}}},
      {"passwordResetToken", {{"duration", 1800}, {"secret", secret()}}},
      {"emailChangeToken", {{"duration", 1800}, {"secret", secret()}}},
      {"verificationToken", {{"duration", 259200}, {"secret", secret()}}},
      {"fileToken", {{"duration", 180}, {"secret", secret()}}},
  };
}

// Index names embed the collection id, so the two account collections get distinct names. The
// email index skips empty emails, so several accounts may keep an empty email while non-empty ones
// stay unique.
std::vector<std::string> authIndexes(const std::string& id, const std::string& name) {
  return {
      "CREATE UNIQUE INDEX `idx_tokenKey_" + id + "` ON `" + name + "` (`tokenKey`)",
      "CREATE UNIQUE INDEX `idx_email_" + id + "` ON `" + name + "` (`email`) WHERE `email` != ''",
  };
}

// Saves through the record store's own SaveCollection. Definitions built here already hold their
// secrets, so nothing needs filling.
Error createFrom(core::App& app, const Json& def) {
  auto c = records::Collection::FromJSON(def.dump());
  if (!c.ok()) return c.error();
  return app.Records().SaveCollection(*c);
}

Error deleteById(core::App& app, std::string_view id) {
  // A missing collection fails here, and the down step returns that error.
  auto c = app.Records().FindCollection(id);
  if (!c.ok()) return c.error();
  // System collections refuse deletion; the down steps exist for completeness and tests.
  c->system = false;
  if (auto err = app.Records().SaveCollection(*c)) return err;
  return app.Records().DeleteCollection(*c);
}

// A system collection in which every list, view, create, update and delete rule is null. Its id is
// derived from its type and name, so the down step can find it again.
Error createSuperusers(core::App& app) {
  std::string id = records::MakeCollectionId("auth", kSuperusers);
  Json fields = authFields();
  autodates(fields);
  return createFrom(app, {{"id", id},
                          {"name", kSuperusers},
                          {"type", "auth"},
                          {"system", true},
                          {"fields", fields},
                          {"indexes", authIndexes(id, std::string(kSuperusers))},
                          {"listRule", nullptr},
                          {"viewRule", nullptr},
                          {"createRule", nullptr},
                          {"updateRule", nullptr},
                          {"deleteRule", nullptr},
                          {"options", authOptions(86400)}});
}

Error createUsers(core::App& app) {
  std::string id = records::MakeCollectionId("auth", kUsers);
  Json fields = authFields();
  fields.push_back(field("text", "name", {{"min", 0}, {"max", 255}, {"pattern", ""},
                                          {"autogeneratePattern", ""}, {"primaryKey", false}}));
  // At most one file, of one of five image types. maxSize 0 and an empty thumbs list are stored as
  // given.
  fields.push_back(field("file", "avatar",
                         {{"maxSelect", 1},
                          {"maxSize", 0},
                          {"mimeTypes", {"image/jpeg", "image/png", "image/svg+xml", "image/gif",
                                         "image/webp"}},
                          {"protected", false},
                          {"thumbs", Json::array()}}));
  autodates(fields);
  // This expression is shared by the list, view, update and delete rules. createRule is the empty
  // string rather than null.
  const char* self = "id = @request.auth.id";
  return createFrom(app, {{"id", id},
                          {"name", kUsers},
                          {"type", "auth"},
                          {"system", false},
                          {"fields", fields},
                          {"indexes", authIndexes(id, std::string(kUsers))},
                          {"listRule", self},
                          {"viewRule", self},
                          {"createRule", ""},
                          {"updateRule", self},
                          {"deleteRule", self},
                          {"options", authOptions(604800)}});
}

// A base collection, so it gets no options member. Two of its text fields refer to a collection
// and a record.
Error createOtps(core::App& app) {
  std::string id = records::MakeCollectionId("base", kOtps);
  Json fields = Json::array();
  fields.push_back(idField());
  fields.push_back(field("text", "collectionRef",
                         {{"system", true}, {"required", true}, {"min", 0}, {"max", 0},
                          {"pattern", ""}, {"autogeneratePattern", ""}, {"primaryKey", false}}));
  fields.push_back(field("text", "recordRef",
                         {{"system", true}, {"required", true}, {"min", 0}, {"max", 0},
                          {"pattern", ""}, {"autogeneratePattern", ""}, {"primaryKey", false}}));
  // A hidden, required password field with cost 8 and a minimum of 0, unlike the account
  // password's 8.
  fields.push_back(field("password", "password",
                         {{"system", true}, {"hidden", true}, {"required", true}, {"min", 0},
                          {"max", 0}, {"cost", 8}, {"pattern", ""}}));
  // sentTo is hidden but, unlike the other fields here, not required.
  fields.push_back(field("text", "sentTo",
                         {{"system", true}, {"hidden", true}, {"min", 0}, {"max", 0},
                          {"pattern", ""}, {"autogeneratePattern", ""}, {"primaryKey", false}}));
  autodates(fields);
  return createFrom(app, {{"id", id},
                          {"name", kOtps},
                          {"type", "base"},
                          {"system", true},
                          {"fields", fields},
                          {"indexes",
                           {"CREATE INDEX `idx_otps_collectionRef_recordRef` ON `_otps` "
                            "(`collectionRef`, `recordRef`)"}},
                          {"listRule", nullptr},
                          {"viewRule", nullptr},
                          {"createRule", nullptr},
                          {"updateRule", nullptr},
                          {"deleteRule", nullptr}});
}

}  // namespace

// Explicit names are needed here. The default would be the base name of this source file, the same
// for all three, so all three would share one history row. The zero-padded prefixes keep them in
// creation order after sorting. None sets a reapplyCondition.
void registerSystemMigrations(MigrationsList& list) {
  list.Register(createSuperusers,
                [](core::App& app) {
                  // Each down step rebuilds the id with the same arguments as its up step, so it
                  // targets the collection that step created.
                  return deleteById(app, records::MakeCollectionId("auth", kSuperusers));
                },
                "0000000001_created_superusers");
  list.Register(createUsers,
                [](core::App& app) {
                  return deleteById(app, records::MakeCollectionId("auth", kUsers));
                },
                "0000000002_created_users");
  list.Register(createOtps,
                [](core::App& app) {
                  return deleteById(app, records::MakeCollectionId("base", kOtps));
                },
                "0000000003_created_otps");
}

}  // namespace ormund::migrations

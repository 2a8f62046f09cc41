/*
 * Tests the JWT helpers and the account tokens built on them. JwtTest checks signing,
 * verification, expiry and base64url coding on their own. TokenTest bootstraps an app with two
 * auth collections, saves accounts through the record store, then issues and looks up tokens,
 * showing which record changes revoke a token and that token secrets stay out of redacted options.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ormund/auth/jwt.h"
#include "ormund/auth/options.h"
#include "ormund/auth/token.h"
#include "ormund/core/app.h"
#include "ormund/records/collection.h"
#include "ormund/records/record.h"
#include "ormund/records/store.h"
#include "tests/testing/matchers.h"
#include "tests/testing/temp_dir.h"

namespace ormund::auth {
namespace {

using Json = nlohmann::json;
using testing_util::ErrorIs;
using testing_util::IsOk;

// The fixed time is 100 seconds before exp, so verifying at exp itself must report
// ErrTokenExpired, while a wrong key gives ErrInvalidToken.
TEST(JwtTest, SignsAndVerifies) {
  const Time now = Time::FromUnixMillis(1700000000000);
  Json claims = {{"id", "abc"}, {"exp", 1700000100}};
  std::string token = jwt::Sign(claims, "key");
  // The header segment, everything before the first dot, must equal this exact string.
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_THAT(jwt::Verify(token, "key", now), IsOk());
  EXPECT_THAT(jwt::Verify(token, "other", now), ErrorIs(jwt::ErrInvalidToken));
  EXPECT_THAT(jwt::Verify(token, "key", Time::FromUnixMillis(1700000100000)), ErrorIs(jwt::ErrTokenExpired));
  auto parsed = jwt::ParseUnverified(token);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ((*parsed)["id"], "abc");

  // Every token below must be refused as invalid: the tampered one keeps the original header and
  // signature around different claims, "alg none" has an empty signature, "no exp" is properly
  // signed with "key", and the rest have the wrong shape or encoding.
  struct Case {
    const char* name;
    std::string token;
  } bad[] = {
      {"tampered claims", token.substr(0, token.find('.') + 1) + jwt::Base64URLEncode(R"({"id":"root","exp":1700000100})") +
                              token.substr(token.rfind('.'))},
      {"alg none", jwt::Base64URLEncode(R"({"alg":"none"})") + "." + jwt::Base64URLEncode(R"({"exp":1700000100})") + "."},
      {"no exp", jwt::Sign(Json{{"id", "x"}}, "key")},
      {"two parts", "a.b"},
      {"four parts", token + ".x"},
      {"bad encoding", "!!.!!.!!"},
      {"empty", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(jwt::Verify(c.token, "key", now), ErrorIs(jwt::ErrInvalidToken));
  }
}

// No padding is written: 1 byte gives 2 characters, 2 give 3 and 3 give 4, and the last case
// checks that "-" and "_" are the URL-safe characters used.
TEST(JwtTest, Base64URL) {
  struct Case {
    std::string raw, encoded;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(jwt::Base64URLEncode(c.raw), c.encoded);
    auto d = jwt::Base64URLDecode(c.encoded);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(*d, c.raw);
  }
  // Padding is refused, and so is "Zh", whose last character carries bits beyond the single byte
  // it encodes.
  EXPECT_FALSE(jwt::Base64URLDecode("Zg=").ok());
  EXPECT_FALSE(jwt::Base64URLDecode("Zh").ok());  // non-zero trailing bits
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::AppConfig cfg;
    cfg.dataDir = dir_.Join("data");
    app_ = std::make_unique<core::App>(cfg);
    ASSERT_THAT(app_->Bootstrap(), IsOk());
    // Both collections share this field list; tokenKey is hidden, required and 30 to 60 characters
    // long.
    Json fields = Json::parse(R"([
      {"id":"text3208210256","name":"id","type":"text","system":true,"required":true,"primaryKey":true,
       "min":15,"max":15,"pattern":"^[a-z0-9]+$","autogeneratePattern":"[a-z0-9]{15}"},
      {"id":"p1","name":"password","type":"password","hidden":true,"required":true,"min":8},
      {"id":"t1","name":"tokenKey","type":"text","hidden":true,"required":true,"min":30,"max":60},
      {"id":"e1","name":"email","type":"email","required":true}])");
    for (const char* name : {"_superusers", "users"}) {
      // The options come from NewAuthOptions, which hold the token secrets checked in
      // SecretsAreKeptOutOfReplies.
      Json def = {{"name", name}, {"type", "auth"}, {"fields", fields}, {"options", NewAuthOptions()}};
      auto c = records::Collection::FromJSON(def.dump());
      ASSERT_THAT(c, IsOk());
      ASSERT_THAT(app_->Records().SaveCollection(*c), IsOk());
    }
  }

  // EnsureTokenKey must run before the save, because tokenKey is a required field.
  records::Record account(const char* collection, const char* email) {
    auto r = app_->Records().NewRecord(collection);
    EXPECT_THAT(r, IsOk());
    r->SetText("email", email);
    r->SetText("password", "password123");
    EnsureTokenKey(*r);
    EXPECT_THAT(app_->Records().SaveRecord(*r), IsOk());
    return *r;
  }

  testing_util::TempDir dir_;
  std::unique_ptr<core::App> app_;
};

TEST_F(TokenTest, RevocationAndTypes) {
  auto acc = account("users", "a@example.com");
  auto token = NewAuthToken(*app_, acc);
  ASSERT_THAT(token, IsOk());
  auto found = FindRecordByToken(*app_, *token, kTokenTypeAuth);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->Id(), acc.Id());
  // A token of one type is no token of the other.
  EXPECT_FALSE(FindRecordByToken(*app_, *token, kTokenTypeFile).ok());
  auto file = NewFileToken(*app_, acc);
  ASSERT_THAT(file, IsOk());
  EXPECT_TRUE(FindRecordByToken(*app_, *file, kTokenTypeFile).ok());
  EXPECT_FALSE(FindRecordByToken(*app_, *file, kTokenTypeAuth).ok());

  // A new password revokes, even when the token key stays.
  acc.SetText("password", "another123");
  // Saving the new password is what revokes: the token found earlier now fails.
  ASSERT_THAT(app_->Records().SaveRecord(acc), IsOk());
  auto revoked = FindRecordByToken(*app_, *token, kTokenTypeAuth);
  ASSERT_FALSE(revoked.ok());
  // rfind with position 0 only tests whether the text begins with this message.
  EXPECT_EQ(revoked.error().Text().rfind("invalid or expired token", 0), 0u);
  // So does a new token key.
  auto t2 = NewAuthToken(*app_, acc);
  ASSERT_THAT(t2, IsOk());
  // A token issued before RefreshTokenKey fails once the new key is saved.
  RefreshTokenKey(acc);
  ASSERT_THAT(app_->Records().SaveRecord(acc), IsOk());
  EXPECT_FALSE(FindRecordByToken(*app_, *t2, kTokenTypeAuth).ok());

  // The superuser duration is a day unless the collection sets its own.
  auto su = account("_superusers", "s@example.com");
  auto st = NewAuthToken(*app_, su);
  ASSERT_THAT(st, IsOk());
  auto claims = jwt::ParseUnverified(*st);
  // The remaining lifetime must be within 5 seconds of the 86400-second default.
  int64_t left = static_cast<int64_t>((*claims)["exp"].get<double>()) - Time::Now().UnixMillis() / 1000;
  EXPECT_NEAR(static_cast<double>(left), 86400.0, 5.0);
  // A token naming one collection cannot be replayed against another's account of the same id.
  EXPECT_NE((*claims)["collectionId"], acc.collection().id);
}

// RedactedOptions blanks both token secrets, while the cached collection's raw options still hold
// a non-empty auth secret.
TEST_F(TokenTest, SecretsAreKeptOutOfReplies) {
  auto c = app_->Records().FindCachedCollection("users");
  ASSERT_THAT(c, IsOk());
  Json redacted = Json::parse(RedactedOptions(**c));
  EXPECT_EQ(redacted["authToken"]["secret"], "");
  EXPECT_EQ(redacted["fileToken"]["secret"], "");
  EXPECT_NE(Json::parse((*c)->options)["authToken"]["secret"], "");
}

}  // namespace
}  // namespace ormund::auth

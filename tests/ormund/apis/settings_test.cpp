// Stored settings under an encryption key, the batch and backup settings, and token durations
// that show in the next token.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ormund/apis/settings.h"
#include "ormund/auth/jwt.h"
#include "ormund/util/aes_gcm.h"
#include "ormund/util/cron.h"
#include "ormund/util/time.h"
#include "tests/ormund/apis/fixture.h"

namespace ormund::apis::testing {
namespace {

// The environment variable that holds the key, and the name passed as the app's encryptionEnv;
// TearDown unsets it so that no test passes a key on to the next.
constexpr const char* kKeyVar = "LP_SETTINGS_TEST_KEY";
// 32 characters long, the length that the "short key" case says a key must have.
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kMarker = "X-Marker-Header-7f3a";  // a settings value to look for in the file

// Reads the whole database file as raw bytes, so a test can search it for the marker however the
// rows are laid out; an unreadable path gives an empty string.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test gets its own TempDir, and open() builds a new App on it each time; closing an App at
// the end of a scope is how a test makes sure the file on disk holds its writes before the file is
// read.
class EncryptedSettingsTest : public ::testing::Test {
 protected:
  // A bootstrapped app on the test's data directory, with the key variable named or not.
  std::unique_ptr<core::App> open(bool withKey) {
    core::AppConfig cfg;
    cfg.dataDir = dir_.Join("hx_data");
    // Without withKey the app is given no variable name, even when the variable is set; the "no
    // key named" case relies on this.
    if (withKey) cfg.encryptionEnv = kKeyVar;
    auto app = std::make_unique<core::App>(cfg);
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot return from a function that returns
    // a value; a failed bootstrap still hands the app back.
    EXPECT_THAT(app->Bootstrap(), testing_util::IsOk());
    return app;
  }
  // Two values that differ from the defaults: the marker, which can be searched for in the raw
  // file, and maxDays 11, which is checked after a load to show the whole object came back.
  settings::Settings marked() {
    settings::Settings s;
    s.trustedProxy.headers = {kMarker};
    s.logs.maxDays = 11;
    return s;
  }
  // Reads the row directly through an app with no key, bypassing LoadSettings, so it returns
  // whatever is stored (ciphertext or JSON) undecrypted, or empty if there is no row.
  std::string storedValue() {
    auto app = open(false);
    std::string v;
    // Step yields false when there is no 'settings' row in _params, which leaves v empty.
    EXPECT_THAT(app->DataDB().Read([&](db::Conn& c) -> Error {
      auto st = c.Prepare("SELECT value FROM _params WHERE id = 'settings'");
      if (!st.ok()) return st.error();
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (*row) v = std::string(st->ColumnText(0));
      return Error();
    }), testing_util::IsOk());
    return v;
  }
  void TearDown() override { unsetenv(kKeyVar); }
  testing_util::TempDir dir_;
};

// Saves with a key, then checks three things: the marker is absent from the closed file's bytes,
// the stored value does not start the way a JSON object would, and a second keyed app loads both
// values back.
TEST_F(EncryptedSettingsTest, RoundTripWithoutCleartextInTheFile) {
  setenv(kKeyVar, kKey.c_str(), 1);
  {
    auto app = open(true);
    ASSERT_THAT(SaveSettings(*app, marked()), testing_util::IsOk());
  }
  // Closed: everything is in data.db itself.
  EXPECT_EQ(fileBytes(dir_.Join("hx_data/data.db")).find(kMarker), std::string::npos);
  EXPECT_NE(storedValue().front(), '{');
  auto app = open(true);
  ASSERT_THAT(LoadSettings(*app), testing_util::IsOk());
  EXPECT_EQ(app->Settings().Get()->trustedProxy.headers, std::vector<std::string>{kMarker});
  EXPECT_EQ(app->Settings().Get()->logs.maxDays, 11);
}

// Settings saved without a key are stored in the clear; the first load with a key must rewrite
// them encrypted.
TEST_F(EncryptedSettingsTest, PlainSettingsAreMigrated) {
  {
    auto app = open(false);
    ASSERT_THAT(SaveSettings(*app, marked()), testing_util::IsOk());
  }
  // ASSERT that the clear text really is in the file, so that its later absence shows the
  // migration worked and not that nothing was written.
  ASSERT_NE(fileBytes(dir_.Join("hx_data/data.db")).find(kMarker), std::string::npos);
  setenv(kKeyVar, kKey.c_str(), 1);
  {
    auto app = open(true);
    ASSERT_THAT(LoadSettings(*app), testing_util::IsOk());
    EXPECT_EQ(app->Settings().Get()->logs.maxDays, 11);
  }
  // The clear text is gone from the file, not only from the row.
  EXPECT_EQ(fileBytes(dir_.Join("hx_data/data.db")).find(kMarker), std::string::npos);
  // A fresh keyed app must still decrypt what the migration wrote.
  auto app = open(true);
  ASSERT_THAT(LoadSettings(*app), testing_util::IsOk());
  EXPECT_EQ(app->Settings().Get()->trustedProxy.headers, std::vector<std::string>{kMarker});
}

// After an encrypted save, each case opens the app with a bad or missing key, expects the exact
// error text, expects NewRouter to fail, and expects the stored value to be unchanged byte for
// byte.
TEST_F(EncryptedSettingsTest, BadKeysFailAndChangeNothing) {
  setenv(kKeyVar, kKey.c_str(), 1);
  {
    auto app = open(true);
    ASSERT_THAT(SaveSettings(*app, marked()), testing_util::IsOk());
  }
  // A snapshot of the stored ciphertext, which every case is compared against.
  const std::string before = storedValue();
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool named;         // --encryptionEnv given
    const char* text;
  } cases[] = {
      {"wrong key", "ffffffffffffffffffffffffffffffff", true,
       "loading the settings: the encryption key in \"LP_SETTINGS_TEST_KEY\" does not open them (cannot decrypt: "
       "wrong key or damaged data)"},
      {"short key", "short", true,
       "loading the settings: the encryption key in \"LP_SETTINGS_TEST_KEY\" must be 32 characters long, it has 5"},
      {"variable unset", nullptr, true,
       "loading the settings: the encryption key variable \"LP_SETTINGS_TEST_KEY\" is not set or empty"},
      {"no key named", nullptr, false,
       "loading the settings: they are stored encrypted; start with --encryptionEnv naming the variable that "
       "holds their key"},
  };
  // The cases share one directory and run in order; each one sets or clears the variable before
  // opening, so the previous case's value never carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) setenv(kKeyVar, c.value, 1);
    else unsetenv(kKeyVar);
    {
      auto app = open(c.named);
      EXPECT_THAT(LoadSettings(*app), testing_util::ErrorText(c.text));
      // The router refuses to be built, so nothing can store defaults over them.
      EXPECT_FALSE(NewRouter(*app, RouterOptions{}).ok());
    }
    // The case's app is destroyed at the closing brace before this read, so anything it had
    // written would show here.
    EXPECT_EQ(storedValue(), before);
  }
}

// Sealing the same text twice must give different outputs, since each seal draws a new nonce;
// changing one character of a sealed text must make opening fail with ErrDecrypt.
TEST(AesGcmTest, FreshNonceAndTamperDetected) {
  auto a = SealAESGCM(kKey, "secret text");
  auto b = SealAESGCM(kKey, "secret text");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*OpenAESGCM(kKey, *a), "secret text");
  std::string bad = *a;
  // Always changes the character at index 20: 'A' becomes 'B', and anything else becomes 'A'.
  bad[20] = bad[20] == 'A' ? 'B' : 'A';
  EXPECT_THAT(OpenAESGCM(kKey, bad).error(), testing_util::ErrorIs(ErrDecrypt));
}

// Secrets are named by paths such as /s3/secret; masking replaces only the leaf at that path, and
// KeepMaskedSecrets restores the stored value wherever a patch still carries the mask.
TEST(SettingsMaskTest, CredentialsAreMaskedAndKept) {
  const std::vector<std::string> secrets{"/s3/secret"};
  Json shown = {{"s3", {{"secret", "abc"}, {"bucket", "b"}}}};
  MaskSecretSettings(shown, secrets);
  EXPECT_EQ(shown["s3"]["secret"], kSecretMask);
  EXPECT_EQ(shown["s3"]["bucket"], "b");
  Json patch = {{"s3", {{"secret", kSecretMask}, {"bucket", "c"}}}};
  // The patch's change to bucket is left alone; only the masked secret is replaced, by the current
  // "abc".
  KeepMaskedSecrets(patch, Json{{"s3", {{"secret", "abc"}}}}, secrets);
  EXPECT_EQ(patch["s3"]["secret"], "abc");
}

// 2025-01-05 is a Sunday, so day-of-week 0 and 7 both match it; "0 3 1 * 1" matches Monday
// 2025-01-06 although the day of month is not 1; "1-5/2" covers hours 1, 3 and 5, so 03:00 matches
// and 04:00 does not.
TEST(CronTest, Schedules) {
  struct Case {
    const char* expr;
    const char* at;  // UTC "YYYY-MM-DD HH:MM"
    bool match;
  } cases[] = {
      {"0 0 * * *", "2025-01-02 00:00", true},   {"0 0 * * *", "2025-01-02 00:01", false},
      {"*/15 * * * *", "2025-01-02 10:45", true}, {"*/15 * * * *", "2025-01-02 10:46", false},
      {"0 3 * * 0", "2025-01-05 03:00", true},    {"0 3 * * 7", "2025-01-05 03:00", true},
      {"0 3 1 * 1", "2025-01-06 03:00", true},    {"@hourly", "2025-01-06 07:00", true},
      {"0 1-5/2 * * *", "2025-01-06 03:00", true}, {"0 1-5/2 * * *", "2025-01-06 04:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " at " + c.at);
    auto cron = Cron::Parse(c.expr);
    ASSERT_TRUE(cron.ok()) << cron.error().Text();
    std::tm tm{};
    // strptime fills the fields and timegm reads them as UTC, so the result does not depend on the
    // local time zone.
    strptime(c.at, "%Y-%m-%d %H:%M", &tm);
    EXPECT_EQ(cron->Matches(timegm(&tm)), c.match);
  }
  // Rejected, in order: empty, four fields, minute 60, day of month 0, step 0, and a non-numeric
  // field.
  for (const char* bad : {"", "* * * *", "60 * * * *", "* * 0 * *", "*/0 * * * *", "a * * * *"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Cron::Parse(bad).ok());
  }
}

// Runs once for each engine; lifetime reads exp from an unverified token and subtracts the current
// Unix second, which is why every check allows 2 seconds either way.
class TokenDurationTest : public EngineApiFixture {
 protected:
  // Seconds from now to the expiry of a token just issued by password authentication.
  int64_t lifetime(const std::string& collection, const std::string& email) {
    auto r = Do("POST", "/api/collections/" + collection + "/auth-with-password",
                R"({"identity":")" + email + R"(","password":"password123"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string token = J(r)["token"];
    auto claims = auth::jwt::ParseUnverified(token);
    EXPECT_TRUE(claims.ok());
    // Returns 0 for a token that cannot be parsed, so the caller's EXPECT_NEAR fails instead of
    // reading an absent claim.
    if (!claims.ok()) return 0;
    // exp is in Unix seconds, and UnixMillis()/1000 truncates the current time to seconds as well.
    return claims->value("exp", int64_t(0)) - Time::Now().UnixMillis() / 1000;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, TokenDurationTest, testing_util::kBothEngines, testing_util::EngineName);

// The defaults are 86400 s for superusers and 604800 s for users; each settings key changes only
// its own collection, a collection PATCH with a top-level authToken is stored under options, and
// the most recent write from either route is the one in force.
TEST_P(TokenDurationTest, EachChangeShowsInTheNextToken) {
  const std::string su = SuperuserToken();
  CreateAccount("users", "u@example.com", "password123");
  EXPECT_NEAR(lifetime("_superusers", "admin@example.com"), 86400, 2);

  // Settings: written through to the collections they concern.
  ASSERT_EQ(Do("PATCH", "/api/settings", R"({"tokens":{"superuserAuthDuration":120}})", su).status, 200);
  EXPECT_NEAR(lifetime("_superusers", "admin@example.com"), 120, 2);
  // Changing superuserAuthDuration leaves users at its 604800-second default.
  EXPECT_NEAR(lifetime("users", "u@example.com"), 604800, 2);
  ASSERT_EQ(Do("PATCH", "/api/settings", R"({"tokens":{"authDuration":300}})", su).status, 200);
  EXPECT_NEAR(lifetime("users", "u@example.com"), 300, 2);
  EXPECT_NEAR(lifetime("_superusers", "admin@example.com"), 120, 2);

  // The collection's own duration, given at the top level of the definition.
  auto c = Do("PATCH", "/api/collections/_superusers", R"({"authToken":{"duration":60}})", su);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(J(c)["options"]["authToken"]["duration"], 60);
  EXPECT_EQ(J(c)["options"]["authToken"]["secret"], "");  // still redacted, and still kept:
  EXPECT_NEAR(lifetime("_superusers", "admin@example.com"), 60, 2);

  // The latest change wins, whichever route made it.
  ASSERT_EQ(Do("PATCH", "/api/settings", R"({"tokens":{"superuserAuthDuration":90}})", su).status, 200);
  EXPECT_NEAR(lifetime("_superusers", "admin@example.com"), 90, 2);

  // A negative duration is refused with a field-level code, and the 90 seconds set before stays in
  // force.
  auto bad = Do("PATCH", "/api/collections/_superusers", R"({"authToken":{"duration":-5}})", su);
  ASSERT_EQ(bad.status, 400);
  EXPECT_EQ(J(bad)["data"]["authToken"]["duration"]["code"], "validation_invalid_value");
  EXPECT_NEAR(lifetime("_superusers", "admin@example.com"), 90, 2);
}

}  // namespace
}  // namespace ormund::apis::testing

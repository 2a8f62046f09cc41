// The command line of the real binary: version, help, unknown commands, flags, serve with its
// banner, signals and errors, and the superuser commands. What keeps data in the database runs
// on both engines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_process.h"
#include "tests/testing/engines.h"
#include "tests/testing/postgres.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Each flag gets a fresh Workspace, so the data-directory check is made for each flag separately.
// "(untracked)" is the text ormund::Version returns.
TEST(CliTest, VersionPrintsNameAndCreatesNoDataDir) {
  for (const char* flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    Workspace ws;
    CommandResult r = ws.Run({flag});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "linkpipe version (untracked)\n");
    EXPECT_FALSE(fs::exists(ws.DataDir()));
  }
}

// The commands of the suites below keep their data in the workspace's database: the data files
// of the data directory, or a PostgreSQL database given with --db (or, for the superuser
// commands, in LINKPIPE_DATABASE_URL).
class EngineTest : public testing::TestWithParam<ormund::db::Engine> {
 protected:
  void SetUp() override {
    // Skips the PostgreSQL instance when no test database is available.
    if (ws.Skipped()) GTEST_SKIP() << testing_util::PostgresTestDb::kSkipMessage;
  }
  // Returns false when the database cannot be opened, as well as when the table is missing.
  bool hasTable(const Workspace& w, const std::string& table) {
    auto db = OpenDataDB(w);
    return db && testing_util::TableExists(*db, table);
  }
  // Built from the test parameter, so each instance runs against the engine it was instantiated
  // with.
  Workspace ws{GetParam()};
};

class CliDataTest : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Engines, CliDataTest, kE2eEngines, E2eEngineName);

TEST_P(CliDataTest, NoCommandPreparesTheDataAndPrintsHelp) {
  // No arguments beyond the workspace's own defaults. This prepares the data and then prints help.
  CommandResult r = ws.Run({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("linkpipe CLI"));
  EXPECT_THAT(r.out, HasSubstr("serve"));
  EXPECT_THAT(r.out, HasSubstr("superuser"));
  EXPECT_THAT(r.out, HasSubstr("migrate"));
  // The data files, unless the data lives in the database server.
  EXPECT_EQ(fs::exists(ws.DataDir() + "/data.db"), !ws.Postgres());
  EXPECT_EQ(fs::exists(ws.DataDir() + "/auxiliary.db"), !ws.Postgres());
  // The host's own migrations ran; the program's did not.
  EXPECT_EQ(Query(ws.DataDB(), "SELECT count(*) FROM _migrations WHERE file LIKE '0%'"), (Rows{{"3"}}));
  EXPECT_TRUE(Query(ws.DataDB(), "SELECT file FROM _migrations WHERE file NOT LIKE '0%'").empty());

  // Help asked for explicitly prepares nothing.
  Workspace fresh(GetParam());
  CommandResult help = fresh.Run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage:"));
  EXPECT_FALSE(fs::exists(fresh.DataDir()));
  if (fresh.Postgres()) {
    EXPECT_FALSE(hasTable(fresh, "_migrations"));
  }
}

// Unknown commands fail before anything is prepared. The error text is matched exactly, trailing
// newlines included.
TEST(CliTest, UnknownCommandFailsWithUsageHintAndNoDataDir) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nope"}, "Error: unknown command \"nope\" for \"linkpipe\"\nRun 'linkpipe --help' for usage.\n"},
      {{"superuser", "nope", "a@example.com"},
       "Error: unknown command \"nope\" for \"linkpipe superuser\"\n"
       "Run 'linkpipe superuser --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Workspace ws;
    CommandResult r = ws.Run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(ws.DataDir()));
  }
}

// The third argument false stops Run from adding its own --dir, so the flags given here are the
// only ones before the command.
TEST_P(CliDataTest, GlobalFlagsWorkBeforeOrAfterTheCommand) {
  std::vector<std::string> before = {"--dir=" + ws.DataDir()};
  for (const auto& a : ws.DbArgs()) before.push_back(a);
  before.insert(before.end(), {"migrate", "history-sync"});
  CommandResult r = ws.Run(before, "", false);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "The _migrations table was synced with the available migrations.\n");
  EXPECT_TRUE(hasTable(ws, "_migrations"));

  Workspace other(GetParam());
  // Here the flags follow the command instead, with --queryTimeout taking its value as a separate
  // argument.
  CommandResult after = other.Run({"migrate", "history-sync", "--queryTimeout", "5"});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_TRUE(hasTable(other, "_migrations"));
  EXPECT_EQ(fs::exists(other.DataDir() + "/data.db"), !other.Postgres());
}

// serve rejects a flag it does not know with status 1. The root command ignores the same flag and
// prints help with status 0.
TEST(CliTest, UndefinedFlagsFailCommandsButNotTheRoot) {
  Workspace ws;
  CommandResult serve = ws.Run({"serve", "--bogus"});
  EXPECT_EQ(serve.exitCode, 1);
  EXPECT_THAT(serve.err, StartsWith("Error: "));
  EXPECT_THAT(serve.err, HasSubstr("--bogus"));

  CommandResult root = ws.Run({"--bogus"});
  EXPECT_EQ(root.exitCode, 0);
  EXPECT_THAT(root.out, HasSubstr("linkpipe CLI"));
}

// Serving domains for real is driven against a local test CA by tests/e2e/acme; here only the
// refusals that come before any listener or CA is reached.
TEST(CliTest, BadDomainArgumentsAreRefused) {
  Workspace ws;
  // "../etc" is refused as a domain name, so serve never opens a listener for it.
  CommandResult r = ws.Run({"serve", "../etc"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("Error: invalid domain name \"../etc\""));
}

// Reads the claims of a JWT without checking it.
nlohmann::json jwtClaims(const std::string& token) {
  // a and b are the two dots of the token, and part is the payload between them.
  auto a = token.find('.');
  auto b = token.find('.', a + 1);
  std::string part = token.substr(a + 1, b - a - 1);
  std::string bin;
  // Base64url decoding: each character adds 6 bits to val. bits starts at -8, so a byte comes out
  // once 8 bits are held. For example, "eyJ": e=30, y=50 give val=1970, bits=4, byte 1970>>4=123
  // '{'. Then J=9 gives val=126089, bits=2, byte 34 '"'.
  int val = 0, bits = -8;
  for (char c : part) {
    int d = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_").find(c);
    // find's npos converts to -1, so decoding stops at the first character outside the alphabet.
    if (d < 0) break;
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      bin.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return nlohmann::json::parse(bin, nullptr, false);
}

class ServeTest : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Engines, ServeTest, kE2eEngines, E2eEngineName);

TEST_P(ServeTest, BannerInstallerPromptAndHealth) {
  ServerProcess server(ws);
  ASSERT_TRUE(server.Start());

  // The body is compared exactly, including the trailing newline. The header map is read with a
  // lower-case key.
  HttpResponse health = Http("GET", server.BaseURL() + "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"message\":\"API is healthy.\",\"code\":200,\"data\":{}}\n");
  EXPECT_EQ(health.headers["content-type"], "application/json");

  // Stopping first makes the captured stdout complete before it is matched.
  ASSERT_EQ(server.Stop(SIGTERM), 0);
  std::string base = server.BaseURL();
  std::smatch m;
  std::string out = server.Stdout();
  std::regex banner("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Server started at " + base +
                    "\n├─ REST API:  " + base + "/api/\n└─ Dashboard: " + base + "/_/\n");
  EXPECT_TRUE(std::regex_search(out, banner)) << out;

  // Captures the three dot-separated parts of the token in the installer link. The " --db URL"
  // hint is expected only on PostgreSQL.
  std::regex prompt(
      "\n\\(!\\) Launch the URL below in the browser if it hasn't been open already to create your "
      "first superuser account:\n" +
      base + "/_/#/hxinstal/([A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+)\n"
             "\\(you can also create your first superuser by running: " LINKPIPE_BINARY
             " superuser upsert EMAIL PASS" +
      std::string(GetParam() == ormund::db::Engine::Postgres ? " --db URL" : "") + "\\)\n\n");
  ASSERT_TRUE(std::regex_search(out, m, prompt)) << out;
  nlohmann::json claims = jwtClaims(m[1].str());
  EXPECT_EQ(claims["type"], "auth");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The token must expire about 1800 s after now, with 120 s allowed for start-up and clock skew.
  EXPECT_NEAR(claims["exp"].get<double>(), static_cast<double>(now + 1800), 120);
  // The placeholder account exists; the secret parts of the link are never logged.
  EXPECT_EQ(Query(ws.DataDB(), "SELECT email FROM _superusers"),
            (Rows{{"__hxinstaller@example.com"}}));
  // The auxiliary database's logs must not contain the link, in either the message or the data.
  EXPECT_TRUE(Query(ws.AuxDB(), "SELECT id FROM _logs WHERE message LIKE '%hxinstal%' OR data LIKE '%hxinstal%'")
                  .empty());

  // Once a superuser exists, there is no prompt.
  CommandResult su = ws.Run({"superuser", "upsert", "admin@example.com", "1234567890"});
  ASSERT_EQ(su.exitCode, 0) << su.err;
  ServerProcess again(ws);
  ASSERT_TRUE(again.Start());
  ASSERT_EQ(again.Stop(SIGINT), 0);
  EXPECT_THAT(again.Stdout(), HasSubstr("Server started at"));
  EXPECT_THAT(again.Stdout(), testing::Not(HasSubstr("hxinstal")));
}

TEST_P(ServeTest, SignalsEndTheServerWithStatusZero) {
  // Both signals end the server with status 0 and nothing on stderr.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServerProcess server(ws);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Stop(sig), 0);
    EXPECT_EQ(server.Stderr(), "");
  }
}

TEST_P(ServeTest, PortInUseFailsWithStatusOne) {
  // addr is zeroed, so the port is 0 and the kernel picks a free one. getsockname reads that port
  // back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  CommandResult r = ws.Run({"serve", "--http=" + address});
  // The socket stays listening for the whole run, so serve finds the address taken. It is closed
  // only afterwards.
  close(fd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("Error: listen tcp " + address + ": "));
  EXPECT_THAT(r.err, HasSubstr("address already in use"));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("Server started")));
}

class SuperuserTest : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Engines, SuperuserTest, kE2eEngines, E2eEngineName);

TEST_P(SuperuserTest, CommandsAndTheirTexts) {
  ws.PassDbInEnvironment();  // on PostgreSQL: LINKPIPE_DATABASE_URL, no --db
  // The cases run in order and build on each other. The duplicate create, the second delete and
  // the otp cases depend on the accounts earlier cases made or removed.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // exact
    std::string err;  // prefix
  } cases[] = {
      {{"upsert", "a@example.com", "1234567890"}, 0, "Successfully saved superuser \"a@example.com\"!\n", ""},
      {{"upsert", "a@example.com", "abcdefghij"}, 0, "Successfully saved superuser \"a@example.com\"!\n", ""},
      {{"create", "b@example.com", "1234567890"}, 0,
       "Successfully created new superuser \"b@example.com\"!\n", ""},
      {{"create", "b@example.com", "1234567890"}, 1, "", "Error: Failed to create new superuser account: "},
      {{"update", "a@example.com", "0987654321"}, 0,
       "Successfully changed superuser \"a@example.com\" password!\n", ""},
      {{"update", "zz@example.com", "0987654321"}, 1, "",
       "Error: Superuser with email \"zz@example.com\" doesn't exist.\n"},
      {{"upsert", "a@example.com"}, 1, "", "Error: Missing email and password arguments.\n"},
      {{"create"}, 1, "", "Error: Missing email and password arguments.\n"},
      {{"upsert", "not-an-email", "1234567890"}, 1, "", "Error: Missing or invalid email address.\n"},
      {{"update", "x@", "1234567890"}, 1, "", "Error: Missing or invalid email address.\n"},
      {{"upsert", "c@example.com", "short"}, 1, "", "Error: Failed to upsert superuser account: "},
      {{"delete", "b@example.com"}, 0, "Successfully deleted superuser \"b@example.com\"!\n", ""},
      {{"delete", "b@example.com"}, 0, "Superuser \"b@example.com\" is missing or already deleted.\n", ""},
      {{"delete"}, 1, "", "Error: Invalid or missing email address.\n"},
      {{"otp", "a@example.com"}, 1, "", "Error: OTP is not enabled for the _superusers collection.\n"},
      {{"otp", "zz@example.com"}, 1, "", "Error: Superuser with email \"zz@example.com\" doesn't exist.\n"},
      {{"otp"}, 1, "", "Error: Invalid or missing email address.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"superuser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    CommandResult r = ws.Run(args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, StartsWith(c.err));
  }
  // Passwords are kept only as bcrypt hashes; each account has its own token key.
  Rows rows = Query(ws.DataDB(), "SELECT email, substr(password, 1, 4), length(\"tokenKey\") "
                                 "FROM _superusers WHERE verified ORDER BY email");
  EXPECT_EQ(rows, (Rows{{"a@example.com", "$2b$", "50"}}));
  // All of it went to the one database: no data file appeared beside it.
  EXPECT_EQ(fs::exists(ws.DataDir() + "/data.db"), !ws.Postgres());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(CliTest, ExecutableUnderTheTempDirUsesTheWorkingDirAndDevMode) {
  Workspace ws;  // lies under the temporary directory
  // A copy of the binary placed under the workspace root, which lies in the temporary directory.
  std::string bin = ws.Root() + "/bin/linkpipe";
  fs::create_directories(ws.Root() + "/bin");
  fs::copy_file(LINKPIPE_BINARY, bin);
  // Without --dir, the copied binary keeps its data in the working directory's hx_data, not beside
  // itself.
  CommandResult r = ws.Run({"migrate", "history-sync"}, "", /*withDir=*/false, bin);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(ws.WorkDir() + "/hx_data/data.db"));
  EXPECT_FALSE(fs::exists(ws.Root() + "/bin/hx_data"));
  // Development mode prints every statement on data.db.
  EXPECT_THAT(r.out, testing::ContainsRegex("\\[[0-9]+\\.[0-9]{2}ms\\] [^\n]*_migrations"));
  EXPECT_THAT(r.out, testing::EndsWith("The _migrations table was synced with the available migrations.\n"));
}

}  // namespace
}  // namespace e2e

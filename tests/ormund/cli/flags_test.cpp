/*
 * Tests how the host works out its global flags. DefaultGlobalFlags derives the data directory and
 * dev mode from the invoked path, the executable path and the temporary directory. ReadGlobalFlags
 * lays flags found anywhere in the arguments over the defaults it is given and skips whatever it
 * does not know.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ormund/cli/host.h"

namespace ormund::cli {
namespace {

TEST(GlobalFlagsTest, DefaultsFollowTheExecutableAndTheInvokedName) {
  struct Case {
    const char* name;
    const char* invokedAs;
    const char* exe;
    const char* tmp;
    const char* dir;
    bool dev;
  } cases[] = {
      {"beside the invoked path", "/opt/lp/bin/linkpipe", "/opt/lp/bin/linkpipe", "", "/opt/lp/bin/hx_data", false},
      {"relative invocation", "./linkpipe", "/home/u/linkpipe", "", "./hx_data", false},
      {"found on PATH", "linkpipe", "/usr/local/bin/linkpipe", "", "hx_data", false},
      {"under /tmp", "/tmp/go-build1/linkpipe", "/tmp/go-build1/linkpipe", "", "hx_data", true},
      {"under TMPDIR", "./x", "/var/scratch/x", "/var/scratch", "hx_data", true},
      {"TMPDIR set elsewhere", "/tmp/x", "/tmp/x", "/var/scratch", "/tmp/hx_data", false},
  };
  // The directory sits beside the invoked path, or is a bare hx_data when invoked by name alone or
  // in dev mode; dev is on only for an executable under /tmp with no TMPDIR, or under the given
  // TMPDIR.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalFlags f = DefaultGlobalFlags(c.invokedAs, c.exe, c.tmp);
    EXPECT_EQ(f.dir, c.dir);
    EXPECT_EQ(f.dev, c.dev);
    // The query timeout defaults to 30 in every case.
    EXPECT_EQ(f.queryTimeout, 30);
  }
}

// Flags may come before or after the command, with a space or "=", and a later "--dev=false"
// overrides "--dev"; unknown flags, unparsable numbers, a trailing flag with no value and
// everything after "--" change nothing.
TEST(GlobalFlagsTest, EarlyReadTakesOnlyTheGlobalFlags) {
  GlobalFlags def;
  def.dir = "hx_data";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string dir;
    bool dev;
    int timeout;
    std::string env;
  } cases[] = {
      {"none", {"serve"}, "hx_data", false, 30, ""},
      {"after the command", {"serve", "--dir", "/d", "--dev"}, "/d", true, 30, ""},
      {"before, with =", {"--dir=/e", "--queryTimeout=5", "migrate", "up"}, "/e", false, 5, ""},
      {"unknown flags ignored", {"--http=1:2", "--bogus", "x", "--encryptionEnv", "KEY"}, "hx_data", false, 30, "KEY"},
      {"dev=false", {"--dev", "--dev=false"}, "hx_data", false, 30, ""},
      {"bad number ignored", {"--queryTimeout=abc"}, "hx_data", false, 30, ""},
      {"after --", {"--", "--dir=/nope"}, "hx_data", false, 30, ""},
      {"value missing at the end", {"serve", "--dir"}, "hx_data", false, 30, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields start from def, and only flags that are present and readable change them.
    GlobalFlags f = ReadGlobalFlags(c.args, def);
    EXPECT_EQ(f.dir, c.dir);
    EXPECT_EQ(f.dev, c.dev);
    EXPECT_EQ(f.queryTimeout, c.timeout);
    EXPECT_EQ(f.encryptionEnv, c.env);
  }
}

TEST(GlobalFlagsTest, DatabaseFlagWinsOverTheEnvironmentsUrl) {
  GlobalFlags fromEnv;
  fromEnv.db = "postgres://env/db";  // what the host reads from the environment first
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string db;
  } cases[] = {
      {"environment alone", {"serve"}, "postgres://env/db"},
      {"flag after the command", {"serve", "--db", "postgres://u:p@h/x"}, "postgres://u:p@h/x"},
      {"flag before, with =", {"--db=postgresql://h/y", "migrate"}, "postgresql://h/y"},
      {"empty flag: the data files", {"superuser", "--db="}, ""},
  };
  // An explicit --db replaces the db in the defaults, and an empty "--db=" clears it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadGlobalFlags(c.args, fromEnv).db, c.db);
  }
}

}  // namespace
}  // namespace ormund::cli

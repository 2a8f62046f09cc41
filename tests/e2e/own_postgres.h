// A PostgreSQL server of the test's own (scripts/pg-test-server, state under the workspace), for
// the tests that stop and start it under a running server; stopped and removed with the object.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/e2e/server_process.h"

namespace e2e {

class OwnPostgres {
 public:
  explicit OwnPostgres(const Workspace& ws) : state_(ws.Root() + "/pg") {
    if (Run("start") != 0) return;
    const std::string text = ReadFile(state_ + "/url");
    url_ = text.substr(0, text.find('\n'));
  }
  ~OwnPostgres() { Run("stop"); }
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  // The server's URL (its maintenance database); empty when it did not start.
  const std::string& Url() const { return url_; }
  // Another command of the script ("halt" stops it abruptly, "resume" starts it again); its exit
  // status.
  int Run(const std::string& cmd) const {
    const std::string line = std::string(LP_PG_TEST_SERVER) + " " + cmd + " " + state_ + " >/dev/null";
    return std::system(line.c_str());
  }

 private:
  std::string state_;
  std::string url_;
};

}  // namespace e2e

// Private to ormund/db; include ormund/db/node_lock.h or ormund/db/notify.h instead.
//
// PgSession: one libpq connection of its own, outside the Database's writer and reader pool, for
// work that is tied to a session: advisory locks that live as long as the session, LISTEN. It
// runs one parameterised command at a time and keeps no statement cache.
// Threads: one thread at a time (the owner serialises its calls).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ormund/util/result.h"

typedef struct pg_conn PGconn;

namespace ormund::db::detail {

class PgSession {
 public:
  // Connects to url, naming the session appName (visible in pg_stat_activity). TCP keepalives
  // are on, so that a peer that vanished without closing is noticed within about half a minute.
  static Result<std::unique_ptr<PgSession>> Open(const std::string& url, const std::string& appName);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs sql with text parameters ($1, $2, ...); the first column of the first row ("" when the
  // command returns no row). A failure of the connection itself is wrapped in ErrConnectionLost
  // and leaves the session broken().
  Result<std::string> Query(const std::string& sql, const std::vector<std::string>& params = {});
  bool broken() const;
  // broken(), or true when the server sent something while the session sat idle (it does so
  // only to end it): found without a round trip. Only for sessions that LISTEN to nothing.
  bool probe();
  PGconn* raw() const { return pg_; }

 private:
  explicit PgSession(PGconn* pg) : pg_(pg) {}
  PGconn* pg_;
  bool broken_ = false;
};

}  // namespace ormund::db::detail

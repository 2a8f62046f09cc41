// Private to ormund/db; include ormund/db/database.h instead.
//
// SqliteConn: one SQLite connection with its statement cache (the SQLite engine of Conn), and
// SqliteStmt, one prepared statement of it. Readers are query-only and interrupted at their
// deadline by a progress handler. Threads: one thread at a time, as for any Conn.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ormund/db/database.h"
#include "ormund/db/detail/stmt_backend.h"

struct sqlite3_stmt;

namespace ormund::db::detail {

class SqliteConn;

class SqliteStmt final : public StmtBackend {
 public:
  SqliteStmt(SqliteConn* conn, sqlite3_stmt* st, bool cached) : conn_(conn), st_(st), cached_(cached) {}
  ~SqliteStmt() override;

  void Release() override;
  void BindText(int index, std::string_view s, bool copy) override;
  void BindBlob(int index, std::string_view bytes) override;
  void BindInt(int index, int64_t i) override;
  void BindReal(int index, double d) override;
  void BindNull(int index) override;
  int ParamIndex(const char* name) const override;
  int ParamCount() const override;
  Result<bool> Step() override;
  void Reset() override;
  int ColumnCount() const override;
  const char* ColumnName(int col) const override;
  Value::Type ColumnType(int col) const override;
  std::string_view ColumnText(int col) const override;
  std::string_view ColumnBlob(int col) const override;
  int64_t ColumnInt(int col) const override;
  double ColumnReal(int col) const override;
  std::string_view Sql() const override;

 private:
  friend class SqliteConn;
  void noteBind(int rc);
  SqliteConn* conn_;
  sqlite3_stmt* st_;
  bool cached_;
  bool inUse_ = false;
  Error bindErr_;
};

class SqliteConn final : public Conn {
 public:
  static Result<std::unique_ptr<SqliteConn>> Open(const std::string& path, bool reader,
                                                  const Options& opts);
  ~SqliteConn() override;

  Result<Stmt> Prepare(std::string_view sql) override;
  Error ExecScript(std::string_view sql) override;
  int64_t Changes() const override;
  int64_t LastInsertRowid() const override;
  bool InTransaction() const override;
  Engine engine() const override { return Engine::Sqlite; }
  sqlite3* raw() const override { return db_; }

  // The error for a SQLite result code of this connection (text: SQLite's message).
  Error ErrorFor(int rc) const;

 private:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  Error begin() override;
  Error commit() override;
  void rollback() override;
  void setDeadline(std::chrono::steady_clock::time_point d) override { deadline_ = d; }
  void evictIfFull();

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<SqliteStmt>, Hash, std::equal_to<>> cache_;
  std::chrono::steady_clock::time_point deadline_{};  // zero: no timeout
  const std::function<void(std::string_view, std::chrono::nanoseconds)>* trace_ = nullptr;
};

}  // namespace ormund::db::detail

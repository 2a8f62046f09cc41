// Private to ormund/db; include ormund/db/database.h instead.
//
// StmtBackend: what one engine does for a Stmt. A Stmt holds a pointer to one and hands it back
// through Release() when destroyed; the engine then resets it and returns it to its connection's
// cache, or frees it when it was prepared outside the cache. A bind error is kept by the backend
// and reported by the next Step. Threads: used by the thread that borrowed its connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "ormund/db/database.h"

namespace ormund::db::detail {

class StmtBackend {
 public:
  virtual ~StmtBackend() = default;

  virtual void Release() = 0;

  virtual void BindText(int index, std::string_view s, bool copy) = 0;
  virtual void BindBlob(int index, std::string_view bytes) = 0;
  virtual void BindInt(int index, int64_t i) = 0;
  virtual void BindReal(int index, double d) = 0;
  virtual void BindNull(int index) = 0;
  virtual int ParamIndex(const char* name) const = 0;
  virtual int ParamCount() const = 0;

  virtual Result<bool> Step() = 0;
  virtual void Reset() = 0;

  virtual int ColumnCount() const = 0;
  virtual const char* ColumnName(int col) const = 0;
  virtual Value::Type ColumnType(int col) const = 0;
  virtual std::string_view ColumnText(int col) const = 0;
  virtual std::string_view ColumnBlob(int col) const = 0;
  virtual int64_t ColumnInt(int col) const = 0;
  virtual double ColumnReal(int col) const = 0;
  virtual std::string_view Sql() const = 0;

 protected:
  // Hands this backend to a caller as a Stmt.
  Stmt Wrap() { return Stmt(this); }
};

}  // namespace ormund::db::detail

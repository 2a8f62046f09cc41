// Private to ormund/apis; include the Bind*Api headers instead.
// The filter and sort language of the records API, compiled to SQL with bound parameters.
//
//   expr       := or
//   or         := and ("||" and)*
//   and        := primary ("&&" primary)*
//   primary    := "(" expr ")" | operand op operand
//   op         := "=" | "!=" | ">" | ">=" | "<" | "<=" | "~" | "!~"
//                 | "?=" | "?!=" | "?>" | "?>=" | "?<" | "?<=" | "?~" | "?!~"   ("any of" forms)
//   operand    := identifier | 'text' | "text" | number | true | false | null | {:param}
//   identifier := letters, digits, "_", "@", "#", "." and ":" (a field path, a macro such as @now,
//                 @request.auth.id, @collection.name:alias.field, with an optional ":modifier")
//   comments   := "//" to the end of the line
//
// What an identifier means is the caller's (IdentResolver), except the date-time macros (@now,
// @second, @minute, @hour, @weekday, @day, @month, @year, @yesterday, @tomorrow, @todayStart,
// @todayEnd, @monthStart, @monthEnd, @yearStart, @yearEnd; UTC), which are constants in the
// stored date-time form (numbers for the parts).
//
// Semantics: "=" and "!=" treat null and "" as one value. "~" is LIKE with "%" added around the
// value unless it holds one ("_" and "\" are escaped). A multi-valued operand (Resolved::Multi:
// items of a multi-value field, a back-relation, a list) makes a plain operator require every item
// to pass and an "any of" operator at least one item; an empty list counts as one null item.
//
// Nothing of the text reaches SQL but through the resolver (validated, quoted identifiers) and as
// bound values, so no filter or sort can change the structure of a statement.
// Thread-safe: pure functions.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/util/result.h"

namespace ormund::apis::detail {

// A piece of SQL with the values of its "?" placeholders, in order.
struct SqlPart {
  std::string sql;
  std::vector<db::Value> args;
};

// Hands out the aliases of one statement ("__r1", "__j2", ...), so that nested subqueries never
// shadow each other or the collection tables.
class Scope {
 public:
  std::string Alias(std::string_view kind) { return "__" + std::string(kind) + std::to_string(++n_); }

 private:
  int n_ = 0;
};

// What an identifier stands for.
struct Resolved {
  enum class Kind { Constant, Scalar, Multi };
  enum class Quantifier { Default, All, Any };
  Kind kind = Kind::Constant;
  db::Value value;  // Constant
  // Scalar: an SQL expression. Multi: a SELECT whose one column is named "v", giving at least one
  // row (an empty list gives one NULL).
  SqlPart sql;
  bool plainColumn = false;  // Scalar: a bare column reference (no arguments, cheap to repeat)
  Quantifier quantifier = Quantifier::Default;  // Multi: forced by a modifier (":each")
  // Joins of the whole condition ("LEFT JOIN \"t\" __c1 ON 1"): the condition is then true when
  // some combination of joined rows passes it (used by @collection references).
  std::vector<std::string> joins;

  static Resolved Const(db::Value v) {
    Resolved r;
    r.value = std::move(v);
    return r;
  }
};

using IdentResolver = std::function<Result<Resolved>(std::string_view identifier, Scope& scope)>;
using Params = std::map<std::string, db::Value, std::less<>>;

struct Limits {
  size_t maxLength = 0;    // bytes of text; 0: none
  int maxExpressions = 0;  // comparisons; 0: none
};
inline constexpr Limits kClientFilterLimits{3500, 200};
inline constexpr int kMaxSortEntries = 8;
inline constexpr size_t kMaxSortNameLength = 255;

// The SQL condition of a filter text; an empty (blank) text gives an empty condition. Errors are
// "invalid filter: ..." texts.
Result<SqlPart> CompileFilter(std::string_view text, const IdentResolver& resolve,
                              const Params& params = {}, Limits limits = {});

// The ORDER BY body of a sort text ("-created,id"): at most 8 entries, each name shorter than 256
// characters; "@random" sorts randomly; every other name goes through the resolver and must be a
// single value. Empty text: empty result.
Result<SqlPart> CompileSort(std::string_view text, const IdentResolver& resolve);

// The constant of a date-time macro ("@now", ...) at now; false when name is none.
bool MacroValue(std::string_view name, int64_t nowMillis, db::Value& out);

}  // namespace ormund::apis::detail

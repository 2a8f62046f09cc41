// The filter and sort language of record queries, compiled to SQL with bound parameters.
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
// A text escapes its own quote with a backslash ('it\'s'). Parentheses nest at most 32 deep.
//
// What an identifier means is the caller's (IdentResolver), except the date-time macros (@now,
// @second, @minute, @hour, @weekday, @day, @month, @year, @yesterday, @tomorrow, @todayStart (also
// @today), @todayEnd, @monthStart, @monthEnd, @yearStart, @yearEnd; UTC), which are constants: the
// instants in the stored date-time form ("2025-11-24 13:41:31.123Z"), the parts as numbers.
//
// Semantics: "=" and "!=" treat null and "" as one value. "~" is LIKE with "%" put around the
// value unless it holds one ("_" and "\" are escaped). A multi-valued operand (Resolved::Multi:
// the items of a multi-value field, a back-relation, a list) makes a plain operator require every
// item to pass and an "any of" operator at least one item; an empty list counts as one null item.
// Whole numbers are bound as integers, others as doubles.
//
// Nothing of the text reaches SQL but through the resolver (validated, quoted identifiers) and as
// bound values, so no filter or sort can change the structure of a statement.
//
// Two front doors: CompileFilter/CompileOrder with an IdentResolver (the records API: relations,
// lists, request data), and Compile/CompileSort with a plain column Resolver (the record store).
// Threads: pure functions.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::query {
class Dialect;
}  // namespace ormund::query

namespace ormund::filter {

// Values of {:name} placeholders.
using Params = std::map<std::string, db::Value, std::less<>>;

// A piece of SQL with the values of its "?" placeholders, in order.
struct SqlPart {
  std::string sql;
  std::vector<db::Value> args;
};
using SqlCondition = SqlPart;  // "" for an empty filter

// Hands out the aliases of one statement ("__r1", "__j2", ...), so that nested subqueries never
// shadow each other or the tables of the statement.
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
  // some combination of joined rows passes it (the same join text is joined once).
  std::vector<std::string> joins;

  static Resolved Const(db::Value v) {
    Resolved r;
    r.value = std::move(v);
    return r;
  }
};

using IdentResolver = std::function<Result<Resolved>(std::string_view identifier, Scope& scope)>;

struct Limits {
  size_t maxLength = 0;    // bytes of text; 0: none
  int maxExpressions = 0;  // comparisons; 0: none
};
// The limits of filters that clients send.
inline constexpr Limits kClientFilterLimits{3500, 200};
inline constexpr int kMaxSortEntries = 8;
inline constexpr size_t kMaxSortNameLength = 255;

// The SQL condition of a filter text, in the pieces of dialect d; a blank text gives an empty
// condition. Errors are "invalid filter: ..." texts.
Result<SqlPart> CompileFilter(const query::Dialect& d, std::string_view text, const IdentResolver& resolve,
                              const Params& params = {}, Limits limits = {});

// The ORDER BY body of a sort text ("-created,id") in the pieces of dialect d (nulls sort first
// ascending, last descending): comma-separated names, each optionally
// prefixed by "-" (descending) or "+"; at most 8 entries, each shorter than 256 characters;
// "@random" sorts randomly; every other name goes through the resolver and must be a single value.
// An empty text gives an empty result.
Result<SqlPart> CompileOrder(const query::Dialect& d, std::string_view text, const IdentResolver& resolve);

// The constant of a date-time macro ("@now", ...) at nowMillis; false when name is none.
bool MacroValue(std::string_view name, int64_t nowMillis, db::Value& out);

// ---- plain columns (the record store) ----

// What an identifier of a filter stands for: an SQL expression (already quoted by the resolver).
struct Column {
  std::string sql;
};
// Resolves an identifier ("status", "link") to a column or fails.
using Resolver = std::function<Result<Column>(std::string_view identifier)>;

// Compiles a filter over plain columns (no limits). A blank text gives an empty condition.
Result<SqlCondition> Compile(const query::Dialect& d, std::string_view text, const Resolver& resolve,
                             const Params& params);

struct SortField {
  std::string name;
  bool descending = false;
};
// The entries of a sort text (at most 8, names of identifier characters shorter than 256).
Result<std::vector<SortField>> ParseSort(std::string_view text);
// "ORDER BY" clause body (without the keywords) over plain columns, "" when empty.
Result<std::string> CompileSort(const query::Dialect& d, std::string_view text, const Resolver& resolve);

}  // namespace ormund::filter

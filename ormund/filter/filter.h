// The filter and sort language of record queries, compiled to SQL with bound parameters.
//
// Filter grammar (a subset that grows; the tokenizer already knows every token of the language):
//   expr    := or
//   or      := and ("||" and)*
//   and     := primary ("&&" primary)*
//   primary := "(" expr ")" | operand op operand
//   op      := "=" | "!=" | ">" | ">=" | "<" | "<=" | "~" | "!~"
//   operand := identifier (letters, digits, "_", ".", "@", ":") | 'text' | "text" | number |
//              true | false | null | {:param}
// Sort: comma-separated field names, each optionally prefixed by "-" (descending) or "+".
//
// Identifiers reach SQL only through the Resolver, which validates and quotes them; every literal
// and parameter is bound. Equality treats NULL and "" alike: `x = ""` also matches NULL.
// Threads: pure functions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/db/database.h"
#include "ormund/util/error.h"
#include "ormund/util/result.h"

namespace ormund::filter {

// Values of {:name} placeholders.
using Params = std::map<std::string, db::Value, std::less<>>;

// ---- tokens and tree ----

enum class TokenKind { End, Identifier, Text, Number, Param, Operator, Join, LParen, RParen, Comma };

struct Token {
  TokenKind kind;
  std::string text;  // identifier name, literal text (unquoted), operator, parameter name
  size_t pos = 0;    // byte offset in the input
};

// Splits a filter text into tokens; errors for unterminated texts and unknown characters.
Result<std::vector<Token>> Tokenize(std::string_view text);

struct Operand {
  enum class Kind { Identifier, Text, Number, Bool, Null, Param } kind = Kind::Null;
  std::string text;   // identifier, text literal, number text or parameter name
  double number = 0;
  bool boolean = false;
};

struct Expr {
  enum class Kind { Compare, And, Or } kind = Kind::Compare;
  // Compare
  Operand left, right;
  std::string op;
  // And / Or
  std::unique_ptr<Expr> a, b;
};

Result<std::unique_ptr<Expr>> Parse(std::string_view text);

// ---- SQL ----

// What an identifier of a filter stands for: an SQL expression (already quoted by the resolver).
struct Column {
  std::string sql;
};
// Resolves an identifier ("status", "link", later "link.status", "@request.auth.id") or fails.
using Resolver = std::function<Result<Column>(std::string_view identifier)>;

struct SqlCondition {
  std::string sql;               // "" for an empty filter
  std::vector<db::Value> args;   // bound in order to the "?" of sql
};

// Compiles a filter text into an SQL condition. An empty or blank text gives an empty condition.
Result<SqlCondition> Compile(std::string_view text, const Resolver& resolve, const Params& params);

struct SortField {
  std::string name;
  bool descending = false;
};
Result<std::vector<SortField>> ParseSort(std::string_view text);
// "ORDER BY" clause body (without the keywords) for sort, "" when empty.
Result<std::string> CompileSort(std::string_view text, const Resolver& resolve);

}  // namespace ormund::filter

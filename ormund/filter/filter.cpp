/*
 * Compiles a filter expression and a sort list into SQL fragments with bound arguments. Filter
 * text is tokenized and then parsed into a tree of comparisons joined by && and ||. Compiler walks
 * that tree, resolving identifiers through the caller's IdentResolver, binding constants as ?
 * arguments, and rendering operators through the query::Dialect. Operands that resolve to several
 * values become EXISTS subqueries over an alias. Joins asked for by resolvers are collected once
 * and wrapped, together with the condition, in one outer EXISTS, and @-macros resolve to times
 * from the current clock.
 */
#include "ormund/filter/filter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "ormund/query/dialect/dialect.h"
#include "ormund/util/time.h"

namespace ormund::filter {

namespace {

// ---- tokens ----

enum class Tok { End, Ident, Text, Number, Param, Op, And, Or, LParen, RParen };

struct Token {
  Tok kind;
  std::string text;
  size_t pos;
};

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '#';
}
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '.' || c == ':'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int64_t posOf(size_t p) { return static_cast<int64_t>(p); }

Result<std::vector<Token>> tokenize(std::string_view s) {
  // The first match wins, so longer operators come before their prefixes: ">=" is tried before
  // ">", and "?>=" before "?>".
  static const char* kOps[] = {"?!=", "?!~", "?>=", "?<=", "!=", "!~", ">=", "<=", "?=",
                               "?>",  "?<",  "?~",  "=",   ">",  "<",  "~"};
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && isSpace(s[i])) i++;
    if (i >= s.size()) break;
    // "//" starts a comment that runs up to the end of the line.
    if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') i++;
      continue;
    }
    const size_t pos = i;
    const char c = s[i];
    if (c == '(') { out.push_back({Tok::LParen, "(", pos}); i++; continue; }
    if (c == ')') { out.push_back({Tok::RParen, ")", pos}); i++; continue; }
    if (s.compare(i, 2, "&&") == 0) { out.push_back({Tok::And, "&&", pos}); i += 2; continue; }
    if (s.compare(i, 2, "||") == 0) { out.push_back({Tok::Or, "||", pos}); i += 2; continue; }
    if (c == '\'' || c == '"') {
      std::string text;
      bool closed = false;
      for (i++; i < s.size(); i++) {
        // A backslash escapes only the quote that opened the text; any other backslash stays as
        // written, so 'it\'s' gives it's and 'a\b' keeps its backslash.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == c) {
          text += c;
          i++;
          continue;
        }
        if (s[i] == c) {
          closed = true;
          i++;
          break;
        }
        text += s[i];
      }
      if (!closed) return Errorf("unterminated text at position %d", posOf(pos));
      out.push_back({Tok::Text, std::move(text), pos});
      continue;
    }
    if (c == '{') {
      if (s.compare(i, 2, "{:") != 0) {
        return Errorf("unexpected character %q at position %d", std::string(1, c), posOf(pos));
      }
      size_t j = i + 2;
      while (j < s.size() && isIdentChar(s[j]) && s[j] != '.' && s[j] != ':') j++;
      if (j >= s.size() || s[j] != '}' || j == i + 2) {
        return Errorf("invalid placeholder at position %d", posOf(pos));
      }
      out.push_back({Tok::Param, std::string(s.substr(i + 2, j - i - 2)), pos});
      i = j + 1;
      continue;
    }
    bool isOp = false;
    for (const char* op : kOps) {
      size_t n = std::strlen(op);
      if (s.compare(i, n, op) == 0) {
        out.push_back({Tok::Op, op, pos});
        i += n;
        isOp = true;
        break;
      }
    }
    if (isOp) continue;
    // A '-' begins a number only right before a digit, so "-5" is a number and "-x" is an
    // unexpected character.
    if (isDigit(c) || (c == '-' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      size_t j = i + 1;
      while (j < s.size() && isDigit(s[j])) j++;
      // A fraction needs a digit after the dot.
      if (j + 1 < s.size() && s[j] == '.' && isDigit(s[j + 1])) {
        j++;
        while (j < s.size() && isDigit(s[j])) j++;
      }
      // A number may not run into an identifier character: "12ab" is an error, and so is "1.5.2"
      // at its second '.'.
      if (j < s.size() && isIdentChar(s[j])) {
        return Errorf("invalid number at position %d", posOf(pos));
      }
      out.push_back({Tok::Number, std::string(s.substr(i, j - i)), pos});
      i = j;
      continue;
    }
    if (isIdentStart(c)) {
      size_t j = i + 1;
      while (j < s.size() && isIdentChar(s[j])) j++;
      out.push_back({Tok::Ident, std::string(s.substr(i, j - i)), pos});
      i = j;
      continue;
    }
    return Errorf("unexpected character %q at position %d", std::string(1, c), posOf(pos));
  }
  // The End token, positioned at the text's length, lets the parser peek without bounds checks.
  out.push_back({Tok::End, "", s.size()});
  return out;
}

// ---- tree ----

struct Operand {
  enum class Kind { Ident, Text, Number, Bool, Null, Param } kind = Kind::Null;
  std::string text;
  bool boolean = false;
};

struct Node {
  enum class Kind { Compare, And, Or } kind = Kind::Compare;
  Operand left, right;
  std::string op;
  std::unique_ptr<Node> a, b;
};

// Parentheses nest at most this deep (each level is a level of SQL nesting too).
constexpr int kMaxDepth = 32;

class Parser {
 public:
  Parser(std::vector<Token> toks, int maxExpressions)
      : toks_(std::move(toks)), maxExpressions_(maxExpressions) {}

  Result<std::unique_ptr<Node>> parse() {
    auto n = parseOr(0);
    if (!n.ok()) return n;
    if (peek().kind != Tok::End) return unexpected();
    return n;
  }

 private:
  const Token& peek() const { return toks_[i_]; }
  // take never moves past the final End token, so peek stays valid however often it is called at
  // the end.
  const Token& take() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) i_++;
    return t;
  }
  Error unexpected() const {
    const Token& t = peek();
    if (t.kind == Tok::End) return Error::New("unexpected end of filter");
    return Errorf("unexpected %q at position %d", t.text, posOf(t.pos));
  }

  static std::unique_ptr<Node> join(Node::Kind kind, std::unique_ptr<Node> a,
                                    std::unique_ptr<Node> b) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->a = std::move(a);
    n->b = std::move(b);
    return n;
  }

  // parseOr sits above parseAnd, so && binds tighter: "a=1 || b=2 && c=3" parses as a=1 OR (b=2
  // AND c=3), and chains fold to the left, as in Or(Or(x, y), z).
  Result<std::unique_ptr<Node>> parseOr(int depth) {
    auto left = parseAnd(depth);
    if (!left.ok()) return left;
    std::unique_ptr<Node> n = std::move(*left);
    while (peek().kind == Tok::Or) {
      take();
      auto right = parseAnd(depth);
      if (!right.ok()) return right;
      n = join(Node::Kind::Or, std::move(n), std::move(*right));
    }
    return n;
  }

  Result<std::unique_ptr<Node>> parseAnd(int depth) {
    auto left = parsePrimary(depth);
    if (!left.ok()) return left;
    std::unique_ptr<Node> n = std::move(*left);
    while (peek().kind == Tok::And) {
      take();
      auto right = parsePrimary(depth);
      if (!right.ok()) return right;
      n = join(Node::Kind::And, std::move(n), std::move(*right));
    }
    return n;
  }

  Result<std::unique_ptr<Node>> parsePrimary(int depth) {
    // depth grows only inside parentheses, so the 32nd nested "(" fails here.
    if (depth >= kMaxDepth) return Error::New("filter nested too deeply");
    if (peek().kind == Tok::LParen) {
      take();
      auto n = parseOr(depth + 1);
      if (!n.ok()) return n;
      if (peek().kind != Tok::RParen) return unexpected();
      take();
      return n;
    }
    auto left = parseOperand();
    if (!left.ok()) return left.error();
    if (peek().kind != Tok::Op) return unexpected();
    std::string op = take().text;
    auto right = parseOperand();
    if (!right.ok()) return right.error();
    // Each comparison counts once; a limit of 0 or less means no limit.
    if (maxExpressions_ > 0 && ++count_ > maxExpressions_) {
      return Errorf("too many expressions (at most %d)", maxExpressions_);
    }
    auto n = std::make_unique<Node>();
    n->left = std::move(*left);
    n->op = std::move(op);
    n->right = std::move(*right);
    return n;
  }

  Result<Operand> parseOperand() {
    const Token& t = peek();
    Operand o;
    switch (t.kind) {
      case Tok::Ident:
        // The words true, false and null are literals, never identifiers passed to the resolver.
        if (t.text == "true" || t.text == "false") {
          o.kind = Operand::Kind::Bool;
          o.boolean = t.text == "true";
        } else if (t.text == "null") {
          o.kind = Operand::Kind::Null;
        } else {
          o.kind = Operand::Kind::Ident;
          o.text = t.text;
        }
        break;
      case Tok::Text: o.kind = Operand::Kind::Text; o.text = t.text; break;
      case Tok::Number: o.kind = Operand::Kind::Number; o.text = t.text; break;
      case Tok::Param: o.kind = Operand::Kind::Param; o.text = t.text; break;
      default: return unexpected();
    }
    // The token is consumed only once it has proved to be an operand, so unexpected reports the
    // offending token itself.
    take();
    return o;
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  int maxExpressions_;
  int count_ = 0;
};

// ---- date-time macros ----

std::string storedForm(int64_t millis) { return Time::FromUnixMillis(millis).StoredForm(); }

// Days from 1970-01-01 to a proleptic Gregorian date, with years counted from March so a leap day
// falls at the year's end. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153*10+2)/5
// = 306, doe 135080; 4*146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// ---- compiler ----

db::Value numberValue(const std::string& text) {
  double d = std::strtod(text.c_str(), nullptr);
  // Text without '.' whose size is below 9e15 is read exactly as an integer: "42" becomes Int 42,
  // "1.5" a Real, and a 20-digit literal a Real.
  if (text.find('.') == std::string::npos && std::fabs(d) < 9e15) {
    return db::Value(static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
  }
  return db::Value(d);
}

bool emptyValue(const db::Value& v) {
  // Null and empty text count alike as empty in = and != comparisons.
  return v.IsNull() || (v.type() == db::Value::Type::Text && v.Text().empty());
}

std::string likePattern(const db::Value& v) {
  std::string text;
  switch (v.type()) {
    case db::Value::Type::Int: text = std::to_string(v.Int()); break;
    case db::Value::Type::Real: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.Real());
      text = buf;
      break;
    }
    case db::Value::Type::Null: break;
    default: text = v.Text();
  }
  // A value that already holds '%' is used as the caller's own LIKE pattern. Otherwise it becomes
  // a contains-match, with '\' and '_' escaped for ESCAPE '\': "a_b" gives "%a\_b%", and null
  // gives "%%".
  if (text.find('%') != std::string::npos) return text;
  std::string p = "%";
  for (char c : text) {
    if (c == '\\' || c == '_') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

// One side of a comparison once multi-valued operands are bound to their item alias.
struct Side {
  bool constant = false;
  db::Value value;    // constant
  SqlPart expr;       // otherwise
  // Decides whether an empty comparison can use the "= '' OR IS NULL" form or must go through
  // COALESCE.
  bool plain = false; // a bare column (or item) reference
  bool empty() const { return constant && emptyValue(value); }
};

void append(SqlPart& out, const SqlPart& p) {
  out.sql += p.sql;
  out.args.insert(out.args.end(), p.args.begin(), p.args.end());
}

void put(SqlPart& out, const Side& s) {
  if (s.constant) {
    out.sql += '?';
    out.args.push_back(s.value);
  } else {
    append(out, s.expr);
  }
}

class Compiler {
 public:
  Compiler(const query::Dialect& d, const IdentResolver& r, const Params& p) : d_(d), resolve_(r), params_(p) {}

  Error compile(const Node& n, SqlPart& out) {
    if (n.kind == Node::Kind::Compare) return compare(n, out);
    // A chain of the same join is written flat, "(a OR b OR c)": SQLite's parser has a small
    // stack, so long chains must not nest.
    std::vector<const Node*> terms;
    // Only nodes of the same kind flatten; an OR inside an AND stays one term and gets its own
    // parentheses, so "a && b && (c || d)" gives "(a AND b AND (c OR d))".
    flatten(n, n.kind, terms);
    out.sql += '(';
    for (size_t i = 0; i < terms.size(); i++) {
      if (i) out.sql += n.kind == Node::Kind::And ? " AND " : " OR ";
      if (Error e = compile(*terms[i], out)) return e;
    }
    out.sql += ')';
    return Error();
  }

  static void flatten(const Node& n, Node::Kind kind, std::vector<const Node*>& out) {
    if (n.kind != kind) {
      out.push_back(&n);
      return;
    }
    flatten(*n.a, kind, out);
    flatten(*n.b, kind, out);
  }

  const std::vector<std::string>& joins() const { return joins_; }
  Scope& scope() { return scope_; }

 private:
  Result<Resolved> operand(const Operand& o) {
    switch (o.kind) {
      case Operand::Kind::Ident: {
        db::Value macro;
        // Names starting with '@' are first tried as date macros against the current time; an
        // unknown one goes on to the resolver.
        if (o.text[0] == '@' && MacroValue(o.text, Time::Now().UnixMillis(), macro)) {
          return Resolved::Const(std::move(macro));
        }
        auto r = resolve_(o.text, scope_);
        if (!r.ok()) return r.error();
        // Joins are kept once each, in first-seen order, and cleared from r so that they reach
        // only the outer wrapper in CompileFilter.
        for (auto& j : r->joins) {
          if (std::find(joins_.begin(), joins_.end(), j) == joins_.end()) joins_.push_back(std::move(j));
        }
        r->joins.clear();
        return r;
      }
      case Operand::Kind::Text: return Resolved::Const(db::Value(o.text));
      case Operand::Kind::Number: return Resolved::Const(numberValue(o.text));
      case Operand::Kind::Bool: return Resolved::Const(db::Value(o.boolean));
      case Operand::Kind::Null: return Resolved::Const(db::Value());
      case Operand::Kind::Param: {
        auto it = params_.find(o.text);
        // A placeholder with no value in params is an error, not null.
        if (it == params_.end()) return Errorf("missing value for placeholder %q", o.text);
        return Resolved::Const(it->second);
      }
    }
    return Resolved::Const(db::Value());
  }

  static Side sideOf(const Resolved& r) {
    Side s;
    if (r.kind == Resolved::Kind::Constant) {
      s.constant = true;
      s.value = r.value;
    } else {
      s.expr = r.sql;
      s.plain = r.plainColumn;
    }
    return s;
  }

  // The condition of two single values.
  // p as text, where the engine compares only text with text.
  void appendText(SqlPart& out, const SqlPart& p) const {
    out.sql += d_.AsText(p.sql);
    out.args.insert(out.args.end(), p.args.begin(), p.args.end());
  }
  void putText(SqlPart& out, const Side& s) const {
    if (s.constant) {
      put(out, s);
    } else {
      appendText(out, s.expr);
    }
  }

  SqlPart scalar(const std::string& op, const Side& a, const Side& b) const {
    SqlPart out;
    if (op == "=" || op == "!=") {
      const bool eq = op == "=";
      if (a.empty() && b.empty()) {
        out.sql = eq ? "1 = 1" : "1 = 0";
        return out;
      }
      if (a.empty() || b.empty()) {
        const Side& x = a.empty() ? b : a;
        if (x.constant) {
          // Both constant: decide here.
          out.sql = eq ? "1 = 0" : "1 = 1";
          return out;
        }
        // On a plain column, "name = ''" gives "(AsText(name) = '' OR name IS NULL)", so null and
        // '' match each other.
        if (x.plain) {
          const std::string& c = x.expr.sql;
          out.sql = eq ? "(" + d_.AsText(c) + " = '' OR " + c + " IS NULL)"
                       : "(" + d_.AsText(c) + " != '' AND " + c + " IS NOT NULL)";
          return out;
        }
        out.sql = "COALESCE(";
        appendText(out, x.expr);
        out.sql += eq ? ", '') = ''" : ", '') != ''";
        return out;
      }
      // Both non-constant sides go through COALESCE to '', so a null on either side compares as ''
      // rather than making the result null.
      if (!a.constant && !b.constant) {
        out.sql = "COALESCE(";
        appendText(out, a.expr);
        out.sql += eq ? std::string(", '') = COALESCE(") : ", '')" + std::string(d_.IsNot()) + "COALESCE(";
        appendText(out, b.expr);
        out.sql += ", '')";
        return out;
      }
      // One side is constant and not empty: a direct comparison, with the constant bound as ?.
      put(out, a);
      out.sql += eq ? std::string_view(" = ") : d_.IsNot();
      put(out, b);
      return out;
    }
    if (op == "~" || op == "!~") {
      putText(out, a);
      out.sql += d_.Like(op != "~");
      if (b.constant) {
        out.sql += '?';
        out.args.push_back(db::Value(likePattern(b.value)));
      } else {
        // A non-constant pattern side is matched as a substring, and its own '%' and '_' are not
        // escaped.
        out.sql += "('%' || ";
        appendText(out, b.expr);
        out.sql += " || '%')";
      }
      out.sql += " ESCAPE '\\'";
      return out;
    }
    // The remaining operators (>, <, >=, <=) compare the two sides as they are, with no empty or
    // null handling.
    put(out, a);
    out.sql += ' ';
    out.sql += op;
    out.sql += ' ';
    put(out, b);
    return out;
  }

  // Wraps cond (which refers to alias.v) in the quantifier over items.
  SqlPart quantify(const Resolved& items, const std::string& alias, bool any, const SqlPart& cond) const {
    SqlPart out;
    out.sql = any ? "EXISTS (SELECT 1 FROM (" : "NOT EXISTS (SELECT 1 FROM (";
    append(out, items.sql);
    out.sql += ") " + alias + " WHERE ";
    // For all, no item may fail cond, and NOT COALESCE(cond, false) counts an item whose cond is
    // null as failing. Over no items, any is false and all is true.
    if (any) {
      append(out, cond);
    } else {
      out.sql += "NOT COALESCE((";
      append(out, cond);
      out.sql += "), ";
      out.sql += d_.False();
      out.sql += ')';
    }
    out.sql += ')';
    return out;
  }

  Error compare(const Node& n, SqlPart& out) {
    // A leading '?' makes multi-valued sides default to any item; a quantifier set by the resolver
    // overrides it.
    const bool anyOp = n.op[0] == '?';
    const std::string op = anyOp ? n.op.substr(1) : n.op;
    auto l = operand(n.left);
    if (!l.ok()) return l.error();
    auto r = operand(n.right);
    if (!r.ok()) return r.error();

    auto isAny = [&](const Resolved& x) {
      if (x.quantifier == Resolved::Quantifier::All) return false;
      if (x.quantifier == Resolved::Quantifier::Any) return true;
      return anyOp;
    };
    Side a = sideOf(*l), b = sideOf(*r);
    std::string la, ra;
    // Each multi-valued side is compared through its item column, alias.v, taking its alias from
    // scope_.
    if (l->kind == Resolved::Kind::Multi) {
      la = scope_.Alias("m");
      a = Side{};
      a.expr.sql = la + ".v";
      a.plain = true;
    }
    if (r->kind == Resolved::Kind::Multi) {
      ra = scope_.Alias("m");
      b = Side{};
      b.expr.sql = ra + ".v";
      b.plain = true;
    }
    SqlPart cond = scalar(op, a, b);
    // The right quantifier is applied first, so it ends up nested inside the left one when both
    // sides are multi-valued.
    if (!ra.empty()) cond = quantify(*r, ra, isAny(*r), cond);
    if (!la.empty()) cond = quantify(*l, la, isAny(*l), cond);
    append(out, cond);
    return Error();
  }

  const query::Dialect& d_;
  const IdentResolver& resolve_;
  const Params& params_;
  Scope scope_;
  std::vector<std::string> joins_;
};

bool blank(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool MacroValue(std::string_view name, int64_t nowMillis, db::Value& out) {
  constexpr int64_t kDay = 86400000;
  // Floor division places times before 1970 on the earlier day: nowMillis -1 gives days -1 and an
  // @todayStart of -86400000.
  const int64_t days = nowMillis >= 0 ? nowMillis / kDay : (nowMillis - kDay + 1) / kDay;
  std::time_t secs = static_cast<std::time_t>(nowMillis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const int64_t year = tm.tm_year + 1900;
  const unsigned month = static_cast<unsigned>(tm.tm_mon + 1);
  auto monthStartDays = daysFromCivil(year, month, 1);
  // The end of December is the first day of the next year.
  auto nextMonthDays = month == 12 ? daysFromCivil(year + 1, 1, 1) : daysFromCivil(year, month + 1, 1);
  // @today equals @todayStart; the *End macros are the last millisecond before the next day, month
  // or year. An unknown name returns false and leaves out untouched.
  if (name == "@now") out = db::Value(storedForm(nowMillis));
  else if (name == "@second") out = db::Value(int64_t{tm.tm_sec});
  else if (name == "@minute") out = db::Value(int64_t{tm.tm_min});
  else if (name == "@hour") out = db::Value(int64_t{tm.tm_hour});
  else if (name == "@weekday") out = db::Value(int64_t{tm.tm_wday});
  else if (name == "@day") out = db::Value(int64_t{tm.tm_mday});
  else if (name == "@month") out = db::Value(int64_t{month});
  else if (name == "@year") out = db::Value(year);
  else if (name == "@yesterday") out = db::Value(storedForm(nowMillis - kDay));
  else if (name == "@tomorrow") out = db::Value(storedForm(nowMillis + kDay));
  else if (name == "@todayStart" || name == "@today") out = db::Value(storedForm(days * kDay));
  else if (name == "@todayEnd") out = db::Value(storedForm(days * kDay + kDay - 1));
  else if (name == "@monthStart") out = db::Value(storedForm(monthStartDays * kDay));
  else if (name == "@monthEnd") out = db::Value(storedForm(nextMonthDays * kDay - 1));
  else if (name == "@yearStart") out = db::Value(storedForm(daysFromCivil(year, 1, 1) * kDay));
  else if (name == "@yearEnd") out = db::Value(storedForm(daysFromCivil(year + 1, 1, 1) * kDay - 1));
  else return false;
  return true;
}

Result<SqlPart> CompileFilter(const query::Dialect& d, std::string_view text, const IdentResolver& resolve,
                              const Params& params, Limits limits) {
  SqlPart out;
  // A maxLength of 0 means no length limit.
  if (limits.maxLength > 0 && text.size() > limits.maxLength) {
    return Errorf("invalid filter: longer than %d characters", static_cast<int64_t>(limits.maxLength));
  }
  // Blank text yields an empty SqlPart, meaning no condition.
  if (blank(text)) return out;
  auto toks = tokenize(text);
  if (!toks.ok()) return Errorf("invalid filter: %w", toks.error());
  Parser p(std::move(*toks), limits.maxExpressions);
  auto tree = p.parse();
  if (!tree.ok()) return Errorf("invalid filter: %w", tree.error());
  Compiler c(d, resolve, params);
  SqlPart cond;
  if (Error e = c.compile(**tree, cond)) return Errorf("invalid filter: %w", e);
  // With joins, the condition is checked inside an EXISTS over a one-row table, so joined rows
  // decide only whether a match exists and never multiply the outer rows.
  if (c.joins().empty()) return cond;
  out.sql = "EXISTS (SELECT 1 FROM (SELECT 1) " + c.scope().Alias("b");
  for (const auto& j : c.joins()) out.sql += " " + j;
  out.sql += " WHERE ";
  append(out, cond);
  out.sql += ')';
  return out;
}

Result<std::vector<SortField>> ParseSort(std::string_view text) {
  std::vector<SortField> out;
  size_t i = 0;
  // The <= makes the item after the last comma get read; empty items are skipped, so "a,,b" gives
  // a and b, and "" gives no fields.
  while (i <= text.size()) {
    size_t end = text.find(',', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = trim(text.substr(i, end - i));
    i = end + 1;
    if (item.empty()) continue;
    // The check happens before adding, so kMaxSortEntries items pass and one more fails.
    if (out.size() >= static_cast<size_t>(kMaxSortEntries)) {
      return Errorf("invalid sort: at most %d entries", static_cast<int64_t>(kMaxSortEntries));
    }
    SortField f;
    // "-created, name" gives created descending and name ascending; '+' is an explicit ascending.
    if (item.front() == '-' || item.front() == '+') {
      f.descending = item.front() == '-';
      item.remove_prefix(1);
    }
    if (item.empty() || item.size() > kMaxSortNameLength) return Errorf("invalid sort field %q", item);
    for (char c : item) {
      if (!isIdentChar(c)) return Errorf("invalid sort field %q", item);
    }
    f.name = std::string(item);
    out.push_back(std::move(f));
  }
  return out;
}

Result<SqlPart> CompileOrder(const query::Dialect& d, std::string_view text, const IdentResolver& resolve) {
  auto fields = ParseSort(text);
  if (!fields.ok()) return fields.error();
  SqlPart out;
  // Each call gets a fresh Scope, separate from any filter's.
  Scope scope;
  for (const auto& f : *fields) {
    if (!out.sql.empty()) out.sql += ", ";
    // @random sorts in random order and is never passed to the resolver.
    if (f.name == "@random") {
      out.sql += "RANDOM()";
      continue;
    }
    auto r = resolve(f.name, scope);
    if (!r.ok()) return Errorf("invalid sort field %q: %w", f.name, r.error());
    // Sorting needs one value per row, so multi-valued fields and fields that need joins are
    // refused.
    if (r->kind != Resolved::Kind::Scalar || !r->joins.empty()) {
      return Errorf("invalid sort field %q: not a single value", f.name);
    }
    append(out, r->sql);
    out.sql += d.SortOrder(f.descending);
  }
  return out;
}

namespace {

IdentResolver columns(const Resolver& resolve) {
  // The returned function holds resolve by reference, so it must not outlive that Resolver;
  // Compile and CompileSort use it only within their own call.
  return [&resolve](std::string_view ident, Scope&) -> Result<Resolved> {
    auto c = resolve(ident);
    if (!c.ok()) return c.error();
    Resolved r;
    r.kind = Resolved::Kind::Scalar;
    r.sql.sql = std::move(c->sql);
    // Each column is marked plain, so empty comparisons on it use the "= '' OR IS NULL" form.
    r.plainColumn = true;
    return r;
  };
}

}  // namespace

Result<SqlCondition> Compile(const query::Dialect& d, std::string_view text, const Resolver& resolve,
                             const Params& params) {
  return CompileFilter(d, text, columns(resolve), params);
}

Result<std::string> CompileSort(const query::Dialect& d, std::string_view text, const Resolver& resolve) {
  auto order = CompileOrder(d, text, columns(resolve));
  if (!order.ok()) return order.error();
  return std::move(order->sql);
}

}  // namespace ormund::filter

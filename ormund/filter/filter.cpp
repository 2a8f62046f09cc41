#include "ormund/filter/filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ormund::filter {

namespace {

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '#';
}
bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9') || c == '.' || c == ':';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && isSpace(s[i])) i++;
    if (i >= s.size()) break;
    // "// ..." runs to the end of the line.
    if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') i++;
      continue;
    }
    size_t pos = i;
    char c = s[i];
    if (c == '(') { out.push_back({TokenKind::LParen, "(", pos}); i++; continue; }
    if (c == ')') { out.push_back({TokenKind::RParen, ")", pos}); i++; continue; }
    if (c == ',') { out.push_back({TokenKind::Comma, ",", pos}); i++; continue; }
    if (s.compare(i, 2, "&&") == 0 || s.compare(i, 2, "||") == 0) {
      out.push_back({TokenKind::Join, std::string(s.substr(i, 2)), pos});
      i += 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string text;
      i++;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == c) {
          text += c;
          i += 2;
          continue;
        }
        if (s[i] == c) {
          closed = true;
          i++;
          break;
        }
        text += s[i++];
      }
      if (!closed) return Errorf("unterminated text at position %d", static_cast<int64_t>(pos));
      out.push_back({TokenKind::Text, std::move(text), pos});
      continue;
    }
    if (c == '{') {
      if (s.compare(i, 2, "{:") != 0) return Errorf("unexpected character at position %d", static_cast<int64_t>(pos));
      size_t j = i + 2;
      while (j < s.size() && (isIdentChar(s[j]) && s[j] != '.' && s[j] != ':')) j++;
      if (j >= s.size() || s[j] != '}' || j == i + 2) {
        return Errorf("invalid placeholder at position %d", static_cast<int64_t>(pos));
      }
      out.push_back({TokenKind::Param, std::string(s.substr(i + 2, j - i - 2)), pos});
      i = j + 1;
      continue;
    }
    // Operators, including the "any of" forms (?=, ?!=, ...).
    {
      static const char* kOps[] = {"?!=", "?!~", "?>=", "?<=", "!=", "!~", ">=", "<=", "?=",
                                   "?>",  "?<",  "?~",  "=",   ">",  "<",  "~"};
      bool matched = false;
      for (const char* op : kOps) {
        size_t n = std::strlen(op);
        if (s.compare(i, n, op) == 0) {
          out.push_back({TokenKind::Operator, op, pos});
          i += n;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    if (isDigit(c) || (c == '-' && i + 1 < s.size() && (isDigit(s[i + 1]) || s[i + 1] == '.'))) {
      size_t j = i + 1;
      bool dot = false;
      while (j < s.size() && (isDigit(s[j]) || (s[j] == '.' && !dot))) {
        if (s[j] == '.') dot = true;
        j++;
      }
      out.push_back({TokenKind::Number, std::string(s.substr(i, j - i)), pos});
      i = j;
      continue;
    }
    if (isIdentStart(c)) {
      size_t j = i + 1;
      while (j < s.size() && isIdentChar(s[j])) j++;
      out.push_back({TokenKind::Identifier, std::string(s.substr(i, j - i)), pos});
      i = j;
      continue;
    }
    return Errorf("unexpected character %q at position %d", std::string(1, c), static_cast<int64_t>(pos));
  }
  out.push_back({TokenKind::End, "", s.size()});
  return out;
}

namespace {

class Parser {
 public:
  explicit Parser(std::vector<Token> t) : toks_(std::move(t)) {}

  Result<std::unique_ptr<Expr>> parseAll() {
    auto e = parseOr(0);
    if (!e.ok()) return e;
    if (peek().kind != TokenKind::End) return unexpected();
    return e;
  }

 private:
  static constexpr int kMaxDepth = 64;

  const Token& peek() const { return toks_[i_]; }
  Token next() { return toks_[i_ < toks_.size() - 1 ? i_++ : i_]; }
  Error unexpected() const {
    const Token& t = peek();
    if (t.kind == TokenKind::End) return Error::New("unexpected end of filter");
    return Errorf("unexpected %q at position %d", t.text, static_cast<int64_t>(t.pos));
  }

  Result<std::unique_ptr<Expr>> parseOr(int depth) {
    auto left = parseAnd(depth);
    if (!left.ok()) return left;
    std::unique_ptr<Expr> e = std::move(*left);
    while (peek().kind == TokenKind::Join && peek().text == "||") {
      next();
      auto right = parseAnd(depth);
      if (!right.ok()) return right;
      auto n = std::make_unique<Expr>();
      n->kind = Expr::Kind::Or;
      n->a = std::move(e);
      n->b = std::move(*right);
      e = std::move(n);
    }
    return e;
  }

  Result<std::unique_ptr<Expr>> parseAnd(int depth) {
    auto left = parsePrimary(depth);
    if (!left.ok()) return left;
    std::unique_ptr<Expr> e = std::move(*left);
    while (peek().kind == TokenKind::Join && peek().text == "&&") {
      next();
      auto right = parsePrimary(depth);
      if (!right.ok()) return right;
      auto n = std::make_unique<Expr>();
      n->kind = Expr::Kind::And;
      n->a = std::move(e);
      n->b = std::move(*right);
      e = std::move(n);
    }
    return e;
  }

  Result<std::unique_ptr<Expr>> parsePrimary(int depth) {
    if (depth > kMaxDepth) return Error::New("filter nested too deeply");
    if (peek().kind == TokenKind::LParen) {
      next();
      auto e = parseOr(depth + 1);
      if (!e.ok()) return e;
      if (peek().kind != TokenKind::RParen) return unexpected();
      next();
      return e;
    }
    auto left = parseOperand();
    if (!left.ok()) return left.error();
    if (peek().kind != TokenKind::Operator) return unexpected();
    std::string op = next().text;
    auto right = parseOperand();
    if (!right.ok()) return right.error();
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Compare;
    e->left = std::move(*left);
    e->op = std::move(op);
    e->right = std::move(*right);
    return e;
  }

  Result<Operand> parseOperand() {
    const Token& t = peek();
    Operand o;
    switch (t.kind) {
      case TokenKind::Identifier:
        if (t.text == "true" || t.text == "false") {
          o.kind = Operand::Kind::Bool;
          o.boolean = t.text == "true";
        } else if (t.text == "null") {
          o.kind = Operand::Kind::Null;
        } else {
          o.kind = Operand::Kind::Identifier;
          o.text = t.text;
        }
        break;
      case TokenKind::Text:
        o.kind = Operand::Kind::Text;
        o.text = t.text;
        break;
      case TokenKind::Number:
        o.kind = Operand::Kind::Number;
        o.text = t.text;
        o.number = std::strtod(t.text.c_str(), nullptr);
        break;
      case TokenKind::Param:
        o.kind = Operand::Kind::Param;
        o.text = t.text;
        break;
      default:
        return unexpected();
    }
    next();
    return o;
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
};

// One side of a comparison in SQL: a column expression or a constant to bind.
struct Side {
  bool isColumn = false;
  std::string sql;  // column expression
  db::Value value;  // constant
  bool emptyConst() const {
    return !isColumn && (value.IsNull() || (value.type() == db::Value::Type::Text && value.Text().empty()));
  }
};

class Compiler {
 public:
  Compiler(const Resolver& r, const Params& p) : resolve_(r), params_(p) {}

  Error compile(const Expr& e, SqlCondition& out) {
    switch (e.kind) {
      case Expr::Kind::And:
      case Expr::Kind::Or: {
        out.sql += '(';
        if (Error err = compile(*e.a, out)) return err;
        out.sql += e.kind == Expr::Kind::And ? " AND " : " OR ";
        if (Error err = compile(*e.b, out)) return err;
        out.sql += ')';
        return Error();
      }
      case Expr::Kind::Compare:
        return compare(e, out);
    }
    return Error();
  }

 private:
  Result<Side> side(const Operand& o) {
    Side s;
    switch (o.kind) {
      case Operand::Kind::Identifier: {
        auto c = resolve_(o.text);
        if (!c.ok()) return c.error();
        s.isColumn = true;
        s.sql = c->sql;
        return s;
      }
      case Operand::Kind::Text: s.value = db::Value(o.text); return s;
      case Operand::Kind::Number: s.value = db::Value(o.number); return s;
      case Operand::Kind::Bool: s.value = db::Value(o.boolean); return s;
      case Operand::Kind::Null: return s;
      case Operand::Kind::Param: {
        auto it = params_.find(o.text);
        if (it == params_.end()) return Errorf("missing value for placeholder %q", o.text);
        s.value = it->second;
        return s;
      }
    }
    return s;
  }

  std::string put(const Side& s, SqlCondition& out) {
    if (s.isColumn) return s.sql;
    out.args.push_back(s.value);
    return "?";
  }

  static std::string valueText(const db::Value& v) {
    switch (v.type()) {
      case db::Value::Type::Int: return std::to_string(v.Int());
      case db::Value::Type::Real: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", v.Real());
        return buf;
      }
      case db::Value::Type::Null: return "";
      default: return v.Text();
    }
  }

  static std::string likePattern(const std::string& v) {
    if (v.find('%') != std::string::npos) return v;
    std::string p = "%";
    for (char c : v) {
      if (c == '\\' || c == '_') p += '\\';
      p += c;
    }
    p += '%';
    return p;
  }

  Error compare(const Expr& e, SqlCondition& out) {
    if (e.op[0] == '?') return Errorf("unsupported operator %q", e.op);
    auto l = side(e.left);
    if (!l.ok()) return l.error();
    auto r = side(e.right);
    if (!r.ok()) return r.error();
    const Side& a = *l;
    const Side& b = *r;
    const std::string& op = e.op;
    if (op == "=" || op == "!=") {
      bool eq = op == "=";
      // NULL and "" are one value for equality.
      if (a.emptyConst() || b.emptyConst()) {
        if (a.emptyConst() && b.emptyConst()) {
          out.sql += eq ? "1 = 1" : "1 = 0";
          return Error();
        }
        std::string x = a.emptyConst() ? put(b, out) : put(a, out);
        out.sql += eq ? "(" + x + " = '' OR " + x + " IS NULL)"
                      : "(" + x + " != '' AND " + x + " IS NOT NULL)";
        return Error();
      }
      if (a.isColumn && b.isColumn) {
        out.sql += "COALESCE(" + a.sql + ", '') " + (eq ? "=" : "IS NOT") + " COALESCE(" + b.sql + ", '')";
        return Error();
      }
      std::string x = put(a, out);
      std::string y = put(b, out);
      out.sql += x + (eq ? " = " : " IS NOT ") + y;
      return Error();
    }
    if (op == "~" || op == "!~") {
      std::string x = put(a, out);
      std::string y;
      if (b.isColumn) {
        y = "('%' || ";
        y += b.sql;
        y += " || '%')";
      } else {
        out.args.push_back(db::Value(likePattern(valueText(b.value))));
        y = "?";
      }
      out.sql += x + (op == "~" ? " LIKE " : " NOT LIKE ") + y + " ESCAPE '\\'";
      return Error();
    }
    // >, >=, <, <=
    std::string x = put(a, out);
    std::string y = put(b, out);
    out.sql += x + " " + op + " " + y;
    return Error();
  }

  const Resolver& resolve_;
  const Params& params_;
};

bool blank(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Expr>> Parse(std::string_view text) {
  auto toks = Tokenize(text);
  if (!toks.ok()) return toks.error();
  Parser p(std::move(*toks));
  return p.parseAll();
}

Result<SqlCondition> Compile(std::string_view text, const Resolver& resolve, const Params& params) {
  SqlCondition out;
  if (blank(text)) return out;
  auto tree = Parse(text);
  if (!tree.ok()) return Errorf("invalid filter: %w", tree.error());
  Compiler c(resolve, params);
  if (Error err = c.compile(**tree, out)) return Errorf("invalid filter: %w", err);
  return out;
}

Result<std::vector<SortField>> ParseSort(std::string_view text) {
  std::vector<SortField> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find(',', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(i, end - i);
    while (!item.empty() && isSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && isSpace(item.back())) item.remove_suffix(1);
    if (!item.empty()) {
      SortField f;
      if (item.front() == '-' || item.front() == '+') {
        f.descending = item.front() == '-';
        item.remove_prefix(1);
      }
      if (item.empty()) return Errorf("invalid sort %q", text);
      for (char c : item) {
        if (!isIdentChar(c)) return Errorf("invalid sort field %q", item);
      }
      f.name = std::string(item);
      out.push_back(std::move(f));
    }
    i = end + 1;
  }
  return out;
}

Result<std::string> CompileSort(std::string_view text, const Resolver& resolve) {
  auto fields = ParseSort(text);
  if (!fields.ok()) return fields.error();
  std::string out;
  for (const auto& f : *fields) {
    auto c = resolve(f.name);
    if (!c.ok()) return c.error();
    if (!out.empty()) out += ", ";
    out += c->sql;
    out += f.descending ? " DESC" : " ASC";
  }
  return out;
}

}  // namespace ormund::filter

/*
 * Turns index statements from collection definitions into an IndexDef and back into SQL. lex
 * splits the text into words, quoted identifiers, quoted texts, numbers and operators, and ends
 * the list with an End token. ParseIndex walks the tokens by position against the fixed grammar,
 * checks every name with db::IsSafeIdent and rebuilds any WHERE condition token by token. IndexSQL
 * writes the statement from the IndexDef alone, so only checked names and re-escaped literals
 * reach the database.
 */
#include "ormund/records/detail/index.h"

#include <cctype>

#include "ormund/db/database.h"
#include "ormund/query/dialect/dialect.h"
#include "ormund/records/detail/util.h"

namespace ormund::records::detail {

namespace {

// One lexical token. For identifiers and texts, text holds the content without its quotes, and a
// doubled quote inside a text is already collapsed.
struct Tok {
  enum Kind { Word, Ident, Text, Number, Punct, End } kind;
  std::string text;
};

Result<std::vector<Tok>> lex(std::string_view s) {
  std::vector<Tok> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      i++;
      continue;
    }
    // Double quotes, backticks and square brackets all mark an identifier, and the content up to
    // the first closing mark is taken as is.
    if (c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t j = s.find(close, i + 1);
      if (j == std::string_view::npos) return Error::New("unterminated identifier");
      out.push_back({Tok::Ident, std::string(s.substr(i + 1, j - i - 1))});
      i = j + 1;
      continue;
    }
    if (c == '\'') {
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\'') {
          // Two quotes in a row stand for one quote inside the text, so 'it''s' gives it's.
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            text += '\'';
            j += 2;
            continue;
          }
          closed = true;
          j++;
          break;
        }
        text += s[j++];
      }
      if (!closed) return Error::New("unterminated text");
      out.push_back({Tok::Text, std::move(text)});
      i = j;
      continue;
    }
    // A minus counts as a sign only when a digit follows it, so -5 is one Number token; a lone
    // minus matches nothing below and fails the lex.
    if ((c >= '0' && c <= '9') || (c == '-' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
      size_t j = i + 1;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) j++;
      out.push_back({Tok::Number, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      size_t j = i + 1;
      while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') ||
                              (s[j] >= '0' && s[j] <= '9') || s[j] == '_')) {
        j++;
      }
      out.push_back({Tok::Word, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    // Two-character operators come before their one-character prefixes, so <= becomes one token
    // rather than < followed by =.
    static const char* kPunct[] = {"!=", "<>", "<=", ">=", "=", "<", ">", "(", ")", ","};
    bool matched = false;
    for (const char* p : kPunct) {
      std::string_view ps(p);
      if (s.substr(i, ps.size()) == ps) {
        out.push_back({Tok::Punct, std::string(ps)});
        i += ps.size();
        matched = true;
        break;
      }
    }
    if (!matched) return Errorf("unexpected %q in index", std::string(1, c));
  }
  out.push_back({Tok::End, ""});
  return out;
}

// Matches a keyword ignoring ASCII case; quoted identifiers never count as keywords.
bool kw(const Tok& t, std::string_view w) { return t.kind == Tok::Word && lower(t.text) == lower(w); }

}  // namespace

// Example: CREATE UNIQUE INDEX idx ON posts (title COLLATE nocase DESC) WHERE deleted IS NULL
// gives unique true, name idx, one entry {title, NOCASE, " DESC"}, and a whereSql of the quoted
// deleted followed by IS NULL. The table name is checked but not kept.
Result<IndexDef> ParseIndex(std::string_view sql) {
  auto toks = lex(sql);
  if (!toks.ok()) return Errorf("unsupported index statement %q: %w", sql, toks.error());
  const auto& t = *toks;
  size_t i = 0;
  auto bad = [&]() { return Errorf("unsupported index statement %q", sql); };
  auto ident = [&](std::string& out) -> bool {
    if (t[i].kind != Tok::Word && t[i].kind != Tok::Ident) return false;
    if (!db::IsSafeIdent(t[i].text)) return false;
    out = t[i++].text;
    return true;
  };
  IndexDef d;
  if (!kw(t[i++], "CREATE")) return bad();
  if (kw(t[i], "UNIQUE")) {
    d.unique = true;
    i++;
  }
  if (!kw(t[i++], "INDEX")) return bad();
  if (kw(t[i], "IF")) {
    if (!kw(t[i + 1], "NOT") || !kw(t[i + 2], "EXISTS")) return bad();
    i += 3;
  }
  std::string table;
  if (!ident(d.name)) return bad();
  if (!kw(t[i++], "ON")) return bad();
  if (!ident(table)) return bad();
  if (t[i].text != "(" || t[i].kind != Tok::Punct) return bad();
  i++;
  while (true) {
    std::string col;
    if (!ident(col)) return bad();
    d.columns.push_back(col);
    IndexColumn entry{col, "", ""};
    if (kw(t[i], "COLLATE")) {
      i++;
      if (!(kw(t[i], "NOCASE") || kw(t[i], "BINARY") || kw(t[i], "RTRIM"))) return bad();
      std::string up = t[i++].text;
      // Collation is stored in upper case, so nocase and NOCASE produce the same statement.
      for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      entry.collation = std::move(up);
    }
    if (kw(t[i], "ASC") || kw(t[i], "DESC")) {
      entry.order = kw(t[i], "ASC") ? " ASC" : " DESC";
      i++;
    }
    d.entries.push_back(std::move(entry));
    if (t[i].kind == Tok::Punct && t[i].text == ",") {
      i++;
      continue;
    }
    if (t[i].kind == Tok::Punct && t[i].text == ")") {
      i++;
      break;
    }
    return bad();
  }
  // The condition is rebuilt from its tokens joined by single spaces. The five keywords are
  // upper-cased, every other word or identifier must pass IsSafeIdent and is quoted, texts are
  // re-escaped, and numbers and operators are copied. Parentheses must balance and commas are
  // refused, which keeps the condition to one expression.
  if (kw(t[i], "WHERE")) {
    i++;
    int depth = 0;
    std::string w;
    for (; t[i].kind != Tok::End; i++) {
      const Tok& x = t[i];
      if (!w.empty()) w += ' ';
      switch (x.kind) {
        case Tok::Word:
          if (kw(x, "AND") || kw(x, "OR") || kw(x, "NOT") || kw(x, "IS") || kw(x, "NULL")) {
            std::string up = x.text;
            for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            w += up;
          } else {
            if (!db::IsSafeIdent(x.text)) return bad();
            w += db::QuoteIdent(x.text);
          }
          break;
        case Tok::Ident:
          if (!db::IsSafeIdent(x.text)) return bad();
          w += db::QuoteIdent(x.text);
          break;
        case Tok::Text: {
          w += '\'';
          for (char ch : x.text) {
            if (ch == '\'') w += '\'';
            w += ch;
          }
          w += '\'';
          break;
        }
        case Tok::Number: w += x.text; break;
        case Tok::Punct:
          if (x.text == "(") depth++;
          if (x.text == ")" && --depth < 0) return bad();
          if (x.text == ",") return bad();
          w += x.text;
          break;
        case Tok::End: break;
      }
    }
    if (depth != 0 || w.empty()) return bad();
    d.whereSql = std::move(w);
  }
  // Anything left after the column list or the condition makes the statement unsupported.
  if (t[i].kind != Tok::End) return bad();
  return d;
}

// Always emits IF NOT EXISTS, whether or not the parsed text had it, and quotes the name and table
// again; the dialect formats each column with its collation and order.
std::string IndexSQL(const query::Dialect& d, const IndexDef& def, std::string_view table) {
  std::string sql = def.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  sql += db::QuoteIdent(def.name);
  sql += " ON ";
  sql += db::QuoteIdent(table);
  sql += " (";
  for (size_t i = 0; i < def.entries.size(); i++) {
    const IndexColumn& e = def.entries[i];
    if (i) sql += ", ";
    sql += d.IndexColumn(db::QuoteIdent(e.name), e.collation, e.order);
  }
  sql += ")";
  if (!def.whereSql.empty()) {
    sql += " WHERE ";
    sql += def.whereSql;
  }
  return sql;
}

}  // namespace ormund::records::detail

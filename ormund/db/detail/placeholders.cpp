#include "ormund/db/detail/placeholders.h"

namespace ormund::db::detail {

namespace {

constexpr int kMaxParams = 32767;

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c) || c == '$'; }

// The end (one past) of a quoted run that starts at i (the opening quote), where a doubled quote
// stands for itself; with backslashes, a backslash escapes the next character. An unterminated
// run ends with the text (the server reports it).
size_t skipQuoted(std::string_view s, size_t i, char q, bool backslashes) {
  for (size_t j = i + 1; j < s.size(); j++) {
    if (backslashes && s[j] == '\\') {
      j++;
    } else if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j++;
      } else {
        return j + 1;
      }
    }
  }
  return s.size();
}

// The tag of a dollar quote starting at i ("$$" or "$name$"), or npos.
size_t dollarTagEnd(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && isIdentStart(s[j])) {
    while (j < s.size() && (isIdentStart(s[j]) || isDigit(s[j]))) j++;
  }
  if (j < s.size() && s[j] == '$') return j + 1;
  return std::string_view::npos;
}

}  // namespace

Result<PgSql> RewritePlaceholders(std::string_view s) {
  PgSql out;
  out.sql.reserve(s.size() + 8);
  size_t i = 0;
  auto copyTo = [&](size_t end) {
    out.sql.append(s.substr(i, end - i));
    i = end;
  };
  while (i < s.size()) {
    const char c = s[i];
    const bool afterIdent = i > 0 && isIdentChar(s[i - 1]);
    if (c == '\'') {
      // E'...' (and e'...') take backslash escapes; the E is a word of its own.
      const bool escapes = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                           !(i > 1 && isIdentChar(s[i - 2]));
      copyTo(skipQuoted(s, i, '\'', escapes));
    } else if (c == '"' || c == '`') {
      copyTo(skipQuoted(s, i, c, false));
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t end = s.find('\n', i);
      copyTo(end == std::string_view::npos ? s.size() : end);
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      int depth = 0;
      size_t j = i;
      while (j < s.size()) {
        if (s[j] == '/' && j + 1 < s.size() && s[j + 1] == '*') {
          depth++;
          j += 2;
        } else if (s[j] == '*' && j + 1 < s.size() && s[j + 1] == '/') {
          j += 2;
          if (--depth == 0) break;
        } else {
          j++;
        }
      }
      copyTo(j);
    } else if (c == '$' && !afterIdent && dollarTagEnd(s, i) != std::string_view::npos) {
      const size_t tagEnd = dollarTagEnd(s, i);
      const std::string_view tag = s.substr(i, tagEnd - i);
      const size_t close = s.find(tag, tagEnd);
      copyTo(close == std::string_view::npos ? s.size() : close + tag.size());
    } else if (c == '?') {
      size_t j = i + 1;
      int n;
      if (j < s.size() && isDigit(s[j])) {
        long v = 0;
        while (j < s.size() && isDigit(s[j])) {
          if (v <= kMaxParams) v = v * 10 + (s[j] - '0');
          j++;
        }
        if (v < 1 || v > kMaxParams) {
          return Errorf("parameter %s: numbers go from 1 to %d", std::string(s.substr(i, j - i)),
                        kMaxParams);
        }
        n = static_cast<int>(v);
      } else {
        n = out.params + 1;
        if (n > kMaxParams) return Errorf("more than %d parameters", kMaxParams);
      }
      out.params = std::max(out.params, n);
      out.sql += '$';
      out.sql += std::to_string(n);
      i = j;
    } else if (isIdentStart(c) || isDigit(c)) {
      // A whole word at once, so that its '$' signs are not taken for dollar quotes.
      size_t j = i + 1;
      while (j < s.size() && isIdentChar(s[j])) j++;
      copyTo(j);
    } else {
      out.sql += c;
      i++;
    }
  }
  return out;
}

}  // namespace ormund::db::detail

#include "ormund/filter/filter.h"
#include "ormund/query/dialect/dialect.h"

#include <gtest/gtest.h>

#include "tests/testing/matchers.h"

namespace ormund::filter {
namespace {

using testing_util::IsOk;

Result<Column> resolveSimple(std::string_view name) {
  if (!db::IsSafeIdent(name)) return Errorf("invalid field %q", name);
  return Column{db::QuoteIdent(name)};
}

std::string argsText(const std::vector<db::Value>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ",";
    switch (a.type()) {
      case db::Value::Type::Null: out += "NULL"; break;
      case db::Value::Type::Int: out += std::to_string(a.Int()); break;
      case db::Value::Type::Real: out += std::to_string(a.Real()); break;
      default: out += "'" + a.Text() + "'";
    }
  }
  return out;
}

TEST(FilterTest, CompilesToBoundSql) {
  Params params{{"domain", "example.com"}, {"empty", ""}, {"id", "abc"}};
  // sql: SQLite's text; pg: PostgreSQL's, "" when the same.
  struct Case {
    const char* name;
    const char* filter;
    const char* sql;
    const char* args;
    const char* pg;
  } cases[] = {
      {"empty", "  ", "", "", ""},
      {"param", "domain = {:domain}", "\"domain\" = ?", "'example.com'", ""},
      {"empty param matches empty and null", "domain = {:empty}",
       "(\"domain\" = '' OR \"domain\" IS NULL)", "", "(CAST(\"domain\" AS TEXT) = '' OR \"domain\" IS NULL)"},
      {"null literal", "domain != null", "(\"domain\" != '' AND \"domain\" IS NOT NULL)", "",
       "(CAST(\"domain\" AS TEXT) != '' AND \"domain\" IS NOT NULL)"},
      {"text literal with quote", "status = 'it\\'s'", "\"status\" = ?", "'it's'", ""},
      {"double quoted", "status = \"done\"", "\"status\" = ?", "'done'", ""},
      {"not equal", "status != 'x'", "\"status\" IS NOT ?", "'x'", "\"status\" IS DISTINCT FROM ?"},
      {"and or precedence", "a = 1 || b = 2 && c = 3",
       "(\"a\" = ? OR (\"b\" = ? AND \"c\" = ?))", "1,2,3", ""},
      {"parentheses", "(a = 1 || b = 2) && c > 3",
       "((\"a\" = ? OR \"b\" = ?) AND \"c\" > ?)", "1,2,3", ""},
      {"like", "name ~ 'ab_c'", "\"name\" LIKE ? ESCAPE '\\'", "'%ab\\_c%'",
       "CAST(\"name\" AS TEXT) ILIKE ? ESCAPE '\\'"},
      {"not like a column", "name !~ other", "\"name\" NOT LIKE ('%' || \"other\" || '%') ESCAPE '\\'", "",
       "CAST(\"name\" AS TEXT) NOT ILIKE ('%' || CAST(\"other\" AS TEXT) || '%') ESCAPE '\\'"},
      {"columns", "a = b", "COALESCE(\"a\", '') = COALESCE(\"b\", '')", "",
       "COALESCE(CAST(\"a\" AS TEXT), '') = COALESCE(CAST(\"b\" AS TEXT), '')"},
      {"columns differ", "a != b", "COALESCE(\"a\", '') IS NOT COALESCE(\"b\", '')", "",
       "COALESCE(CAST(\"a\" AS TEXT), '') IS DISTINCT FROM COALESCE(CAST(\"b\" AS TEXT), '')"},
      {"bool", "flag = true", "\"flag\" = ?", "1", ""},
      {"any of a single value", "a ?= 1", "\"a\" = ?", "1", ""},
      {"injection stays a value", "id = '1\\' OR 1=1 --'", "\"id\" = ?", "'1' OR 1=1 --'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Compile(query::SqliteDialect(), c.filter, resolveSimple, params);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->sql, c.sql);
    EXPECT_EQ(argsText(r->args), c.args);
    auto pg = Compile(query::PostgresDialect(), c.filter, resolveSimple, params);
    ASSERT_TRUE(pg.ok()) << pg.error().Text();
    EXPECT_EQ(pg->sql, *c.pg ? c.pg : c.sql);
    EXPECT_EQ(argsText(pg->args), c.args);
  }
}

TEST(FilterTest, RejectsMalformedInput) {
  struct Case {
    const char* name;
    const char* filter;
    const char* error;
  } cases[] = {
      {"unterminated", "a = 'x", "invalid filter: unterminated text at position 4"},
      {"dangling join", "a = 1 &&", "invalid filter: unexpected end of filter"},
      {"missing operator", "a 1", "invalid filter: unexpected \"1\" at position 2"},
      {"unknown field", "a;b = 1", "invalid filter: unexpected character \";\" at position 1"},
      {"missing placeholder", "a = {:nope}", "invalid filter: missing value for placeholder \"nope\""},
      {"bad identifier from resolver", "a.b = 1", "invalid filter: invalid field \"a.b\""},
      {"unclosed paren", "(a = 1", "invalid filter: unexpected end of filter"},
      {"unknown operator", "a == 1", "invalid filter: unexpected \"=\" at position 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Compile(query::SqliteDialect(), c.filter, resolveSimple, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(FilterTest, DateTimeMacros) {
  const int64_t now = 1764001402123;  // 2025-11-24 16:23:22.123Z, a Monday
  struct Case {
    const char* name;
    const char* want;
  } texts[] = {
      {"@now", "2025-11-24 16:23:22.123Z"},       {"@today", "2025-11-24 00:00:00.000Z"},
      {"@todayEnd", "2025-11-24 23:59:59.999Z"},  {"@yesterday", "2025-11-23 16:23:22.123Z"},
      {"@monthStart", "2025-11-01 00:00:00.000Z"}, {"@monthEnd", "2025-11-30 23:59:59.999Z"},
      {"@yearStart", "2025-01-01 00:00:00.000Z"},  {"@yearEnd", "2025-12-31 23:59:59.999Z"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    db::Value v;
    ASSERT_TRUE(MacroValue(c.name, now, v));
    EXPECT_EQ(v.Text(), c.want);
  }
  db::Value v;
  ASSERT_TRUE(MacroValue("@weekday", now, v));
  EXPECT_EQ(v.Int(), 1);
  ASSERT_TRUE(MacroValue("@hour", now, v));
  EXPECT_EQ(v.Int(), 16);
  EXPECT_FALSE(MacroValue("@nope", now, v));
}

TEST(FilterTest, Sort) {
  auto s = CompileSort(query::SqliteDialect(), "-created, +id,name", resolveSimple);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s, "\"created\" DESC, \"id\" ASC, \"name\" ASC");
  // Nulls where SQLite puts them: first ascending, last descending.
  auto pg = CompileSort(query::PostgresDialect(), "-created, +id", resolveSimple);
  ASSERT_THAT(pg, IsOk());
  EXPECT_EQ(*pg, "\"created\" DESC NULLS LAST, \"id\" ASC NULLS FIRST");
  EXPECT_FALSE(CompileSort(query::SqliteDialect(), "-", resolveSimple).ok());
  EXPECT_FALSE(CompileSort(query::SqliteDialect(), "a;drop", resolveSimple).ok());
  auto empty = CompileSort(query::SqliteDialect(), "", resolveSimple);
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace ormund::filter

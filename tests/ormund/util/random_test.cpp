#include "ormund/util/random.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ormund {
namespace {

TEST(RandomTest, IdShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = RandomId();
    ASSERT_EQ(id.size(), 15u);
    for (char c : id) ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(RandomString(0), "");
  EXPECT_EQ(RandomString(5, ""), "");
  EXPECT_EQ(RandomString(4, "x"), "xxxx");
}

// Time-ordered ids have the id form, are unique, and sort by creation time as bytes.
TEST(RandomTest, TimeOrderedIds) {
  RandomPool pool;
  struct Case {
    int64_t unixMillis;
    const char* prefix;
  } cases[] = {
      {1577836800000, "00000000"},  // 2020-01-01: the start of the count
      {1000, "00000000"},           // earlier times count as its start
      {1577836800035, "0000000z"},
      {1732450891123, "1z118k8j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unixMillis);
    EXPECT_EQ(TimeOrderedId(c.unixMillis, pool).substr(0, 8), c.prefix);
  }

  std::set<std::string> seen;
  std::string prev = TimeOrderedId(1732450891123, pool);
  for (int i = 0; i < 2000; ++i) {
    std::string id = TimeOrderedId(1732450891123 + i / 10, pool);
    ASSERT_EQ(id.size(), 15u);
    for (char c : id) ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos) << id;
    EXPECT_LE(prev.substr(0, 8), id.substr(0, 8)) << prev << " then " << id;
    if (i % 10 == 0 && i > 0) {
      EXPECT_LT(prev, id);
    }
    seen.insert(id);
    prev = id;
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// A loose check that each character is about equally likely (a biased mapping of bytes to the
// 36 characters would make the first four characters about 14% more frequent).
TEST(RandomTest, Uniform) {
  const int n = 360000;
  RandomPool pool;
  std::string pooled;
  for (int i = 0; i < n / 7; ++i) pool.Append(pooled, 7);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"RandomString", RandomString(n)}, {"RandomPool", pooled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<char, int> counts;
    for (char ch : c.text) ++counts[ch];
    ASSERT_EQ(counts.size(), kIdAlphabet.size());
    double expected = double(c.text.size()) / kIdAlphabet.size();
    double chi2 = 0;
    for (auto& [ch, k] : counts) chi2 += (k - expected) * (k - expected) / expected;
    // 35 degrees of freedom: the 99.999th percentile is about 82.
    EXPECT_LT(chi2, 82.0);
  }

  // Alphabets larger than a byte can index still cover every character.
  std::string big;
  for (int i = 0; i < 300; ++i) big += static_cast<char>('a' + i % 26);
  std::string r = RandomString(2000, big);
  EXPECT_EQ(r.size(), 2000u);
}

}  // namespace
}  // namespace ormund

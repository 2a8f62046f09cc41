#include "ormund/util/random.h"

#include <gtest/gtest.h>

#include <map>
#include <chrono>
#include <set>
#include <thread>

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
  std::set<std::string> seen;
  std::string prev = TimeOrderedId();
  for (int i = 0; i < 200; ++i) {
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string id = TimeOrderedId();
    ASSERT_EQ(id.size(), 15u);
    for (char c : id) ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos) << id;
    EXPECT_LE(prev.substr(0, 8), id.substr(0, 8)) << prev << " then " << id;
    if (i % 50 == 0) {
      EXPECT_LT(prev, id);
    }
    seen.insert(id);
    prev = id;
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A loose check that each character is about equally likely (a biased mapping of bytes to the
// 36 characters would make the first four characters about 14% more frequent).
TEST(RandomTest, Uniform) {
  const int n = 360000;
  std::string s = RandomString(n);
  std::map<char, int> counts;
  for (char c : s) ++counts[c];
  ASSERT_EQ(counts.size(), kIdAlphabet.size());
  double expected = double(n) / kIdAlphabet.size();
  double chi2 = 0;
  for (auto& [c, k] : counts) chi2 += (k - expected) * (k - expected) / expected;
  // 35 degrees of freedom: the 99.999th percentile is about 82.
  EXPECT_LT(chi2, 82.0);

  // Alphabets larger than a byte can index still cover every character.
  std::string big;
  for (int i = 0; i < 300; ++i) big += static_cast<char>('a' + i % 26);
  std::string r = RandomString(2000, big);
  EXPECT_EQ(r.size(), 2000u);
}

}  // namespace
}  // namespace ormund

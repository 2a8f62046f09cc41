/*
 * Checks Crc32 against fixed inputs and against cases loaded from crc32_ids.json, skipping the
 * second test when that file is absent.
 */
#include "ormund/util/crc32.h"

#include <gtest/gtest.h>

#include "tests/testing/vectors.h"

namespace ormund {
namespace {

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  // The explicit length keeps both NUL bytes, which a plain C string would drop.
  EXPECT_EQ(Crc32(std::string_view("\0\0", 2)), 0x41D912FFu);
}

TEST(Crc32Test, Vectors) {
  auto cases = testing_util::LoadVectors("crc32_ids.json");
  if (!cases) GTEST_SKIP() << "reference cases not found";
  for (const auto& c : *cases) {
    std::string in = c["in"];
    SCOPED_TRACE(in);
    EXPECT_EQ(Crc32(in), c["crc32"].get<uint32_t>());
  }
}

}  // namespace
}  // namespace ormund

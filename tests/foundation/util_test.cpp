#include "foundation/util.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace {

TEST(HumanBytes, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: a tie, to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // 1.75: a tie, to the even digit
      {1331, "1.3 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {268435456, "256.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1.0 PB"},
      {1152921504606846976, "1.0 EB"},
      {std::numeric_limits<std::int64_t>::max(), "8.0 EB"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n);
    EXPECT_EQ(foundation::humanBytes(tc.n), tc.want);
  }
}

TEST(RandomToken, HexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = foundation::randomToken();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomToken, UsesEveryDigit) {
  // A fault in the hex encoding (e.g. only the low nibble) shows as missing digits.
  std::set<char> digits;
  for (int i = 0; i < 20; ++i) {
    for (char c : foundation::randomToken()) digits.insert(c);
  }
  EXPECT_EQ(digits.size(), 16u);
}

}  // namespace

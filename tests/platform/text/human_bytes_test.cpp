/*
 * Compares humanBytes with a table running from zero through each step of 1024 to both 64-bit
 * limits.
 */
#include "platform/text/human_bytes.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(HumanBytes, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, which prints as 1024.0 KB and
  // not as 1.0 MB. Negative counts stay in plain bytes.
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
    EXPECT_EQ(text::humanBytes(tc.n), tc.want);
  }
}

}  // namespace

/*
 * Encodes all 256 byte values, in one string for lower case and singly for upper case, and
 * compares them with snprintf's digits.
 */
#include "platform/text/hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(Hex, EncodesEveryByteInEitherCase) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string lower = hex::encode(all);
  ASSERT_EQ(lower.size(), 512u);
  for (int b = 0; b < 256; ++b) {
    char want[3];
    std::snprintf(want, sizeof want, "%02x", b);
    // Byte b has its digits at 2 * b, so 255 is at 510.
    ASSERT_EQ(lower.substr(2 * b, 2), want) << b;
    std::string upper;
    hex::append(upper, static_cast<unsigned char>(b), hex::Case::Upper);
    std::snprintf(want, sizeof want, "%02X", b);
    ASSERT_EQ(upper, want) << b;
  }
  EXPECT_EQ(hex::encode(""), "");
}

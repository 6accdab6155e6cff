#include "platform/crypto/random_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(RandomToken, HexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = crypto::randomToken();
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
    for (char c : crypto::randomToken()) digits.insert(c);
  }
  EXPECT_EQ(digits.size(), 16u);
}

}  // namespace

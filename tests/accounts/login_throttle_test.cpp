#include "accounts/login_throttle.h"

#include <crypt.h>

#include <memory>

#include <gtest/gtest.h>

#include "accounts/auth.h"

namespace {

TEST(LoginThrottle, NameUnderWhichFailuresCount) {
  struct Case {
    std::string in, want;
  };
  const std::string e = "\u00e9";  // two bytes
  const Case cases[] = {
      {"alice", "alice"},
      {"", ""},
      {std::string("alice\0x", 7), "alice"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(1000, 'a'), std::string(64, 'a')},
      // Cut before a character that would not fit whole.
      {std::string(63, 'a') + e + "zz", std::string(63, 'a')},
      {std::string(62, 'a') + e + "zz", std::string(62, 'a') + e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(accounts::throttleName(c.in), c.want);
  }
}

TEST(LoginThrottle, DummyHashIsAFullCostBcryptHash) {
  // A hash that crypt(3) rejected at once would answer missing names fast.
  EXPECT_TRUE(accounts::kDummyPasswordHash.starts_with("$2a$" + std::to_string(accounts::kBcryptCost) + "$"));
  EXPECT_EQ(accounts::kDummyPasswordHash.size(), 60u);
  auto data = std::make_unique<crypt_data>();
  const std::string setting(accounts::kDummyPasswordHash);
  const char* out = crypt_r("any password", setting.c_str(), data.get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string_view(out).substr(0, 29), setting.substr(0, 29));  // accepted: same settings and salt
}

}  // namespace

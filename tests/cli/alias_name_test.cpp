#include "cli/alias_name.h"

#include <gtest/gtest.h>

namespace {

TEST(AliasName, FoldsBranchNamesIntoOneLabel) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"main", "main"},
      {"pr-42", "pr-42"},
      {"Feature/Login_Page", "feature-login-page"},
      {"PR #42", "pr-42"},
      {"release/v1.2", "release-v1-2"},
      {"--x--", "x"},
      {"a..//__b", "a-b"},
      {"caf\xc3\xa9", "caf"},  // bytes outside a-z0-9 are separators like any other
      {"v12", "v12"},          // the service refuses it: the fold does not hide that
      {"///", ""},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy"},  // 25: kept whole
      // 26 and more: 16 characters, '-', 8 digits of the SHA-256 of the name as given.
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop-71c480df"},
      {"abcdefghijklmno-qrstuvwxyz0123", "abcdefghijklmno-6cecb666"},  // the '-' that ends the 16 goes
      {"dependabot/npm_and_yarn/lodash-4.17.21", "dependabot-npm-a-b7180b7c"},
      {"Feature/Very_Long_Branch_Name_For-Tests!!", "feature-very-lon-9ded1f58"},
      // 40 characters each, the first 30 the same: apart by their digests.
      {"feature/login-page-redesign-with-new-nav", "feature-login-pa-9f42ecca"},
      {"feature/login-page-redesign-with-old-nav", "feature-login-pa-b8ef4e29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = cli::aliasName(c.in);
    if (*c.out == '\0') {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find("no letter or digit"), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.out);
    EXPECT_LE(got->size(), cli::kMaxAliasLength);
  }
}

}  // namespace

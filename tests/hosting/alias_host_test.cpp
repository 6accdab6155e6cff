#include "hosting/alias_host.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kId = "0b7c8c2e-5f0a-4d2b-9a51-3c1e2f4a6b7d";

TEST(AliasLabel, Table) {
  struct Case {
    std::string label;
    std::string name;  // "" when the label is no alias host
  };
  const Case cases[] = {
      {"pr-42--" + kId, "pr-42"},
      {"a--" + kId, "a"},
      {std::string(25, 'b') + "--" + kId, std::string(25, 'b')},
      {std::string(26, 'b') + "--" + kId, ""},  // past the name's limit: more than one DNS label
      {kId, ""},
      {kId + "--v3", ""},                        // a version's host
      {"--" + kId, ""},
      {"v12--" + kId, ""},                      // reads as a version
      {"pr--42--" + kId, ""},
      {"pr-42-" + kId, ""},
      {"pr-42--" + kId.substr(1), ""},           // the id part is not 36 characters
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const auto got = hosting::aliasLabel(tc.label);
    if (tc.name.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Name, tc.name);
    EXPECT_EQ(got->ArtifactID, kId);
  }
}

}  // namespace

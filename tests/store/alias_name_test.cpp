/*
 * Compares store::aliasNameFault with a table of names; nullopt means that the name may be used,
 * and otherwise the text tells why not.
 */
#include "store/alias_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(AliasName, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> fault;
  };
  // The version rule needs "v" and then digits to the very end: "v12" and "v0" are refused, while
  // "v", "v1a" and "x-v12" pass. The length is tried on both sides of its limit, at 25 and 26
  // characters.
  const Case cases[] = {
      {"pr-42", std::nullopt},
      {"a", std::nullopt},
      {"9", std::nullopt},
      {"main", std::nullopt},
      {"v", std::nullopt},
      {"v1a", std::nullopt},
      {"va1", std::nullopt},
      {"x-v12", std::nullopt},
      {std::string(25, 'a'), std::nullopt},
      {"", "the name is empty"},
      {std::string(26, 'a'), "longer than 25 characters"},
      {"Main", "only a-z, 0-9 and - may be used"},
      {"pr_42", "only a-z, 0-9 and - may be used"},
      {"pr.42", "only a-z, 0-9 and - may be used"},
      {"caf\xc3\xa9", "only a-z, 0-9 and - may be used"},
      {"-pr", "must start and end with a letter or digit"},
      {"pr-", "must start and end with a letter or digit"},
      {"-", "must start and end with a letter or digit"},
      {"pr--42", "must not contain --"},
      {"v12", "v followed by digits names a version"},
      {"v0", "v followed by digits names a version"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(store::aliasNameFault(tc.name), tc.fault);
  }
}

}  // namespace

/*
 * Checks who may view an artifact, given its access setting, its owner and its list of readers.
 */
#include "hosting/private_access.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrivateAccess, WhoMayView) {
  hosting::HostRow row;
  row.OwnerID = 7;
  row.Readers = {3, 5};
  struct Case {
    std::string access;
    std::int64_t user;
    bool may;
  } cases[] = {
      {"signed-in", 7, true}, {"signed-in", 99, true}, {"signed-in", 0, false},
      {"readers", 7, true},   {"readers", 3, true},    {"readers", 5, true},
      {"readers", 4, false},  {"readers", 0, false},
      // An access this build does not know lets only the owner in.
      {"someday", 7, true},   {"someday", 3, false},
  };
  // One row is reused and just its access changes. User 0 is refused even under "signed-in", where
  // the unlisted user 99 gets in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access + " " + std::to_string(c.user));
    row.Settings.Access = c.access;
    EXPECT_EQ(hosting::mayView(row, c.user), c.may);
  }
}

}  // namespace

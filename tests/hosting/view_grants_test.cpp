/*
 * Exercises the view grant cache as its callers use it: find returns a kept grant or null together
 * with a ticket, and put hands that ticket back with the grant read in the meantime. The ticket
 * lets the cache refuse a grant whose lookup came before a drop or a suspension. A new cache is
 * suspended and keeps nothing, so a test that needs entries calls resume first.
 */
#include "hosting/view_grants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using hosting::ViewGrant;
using hosting::ViewGrantCache;

const std::string kA = "0a1b2c3d-0000-4000-8000-00000000000a";
const std::string kB = "0a1b2c3d-0000-4000-8000-00000000000b";

ViewGrant grant(const std::string& artifact, std::int64_t user) {
  return ViewGrant{artifact, artifact + ".content.test", user, std::chrono::system_clock::now() + std::chrono::hours(1)};
}

TEST(ViewGrantCache, KeepsNothingWhileSuspended) {
  ViewGrantCache c;
  auto miss = c.find(kA, "h1");
  EXPECT_FALSE(c.put(kA, "h1", grant(kA, 1), miss.ticket));
  EXPECT_EQ(c.find(kA, "h1").grant, nullptr);
  c.resume();
  miss = c.find(kA, "h1");
  EXPECT_TRUE(c.put(kA, "h1", grant(kA, 1), miss.ticket));
  ASSERT_NE(c.find(kA, "h1").grant, nullptr);
  EXPECT_EQ(c.find(kA, "h1").grant->UserID, 1);
  EXPECT_EQ(c.find(kB, "h1").grant, nullptr);  // kept under its artifact only
  c.suspend();
  EXPECT_EQ(c.find(kA, "h1").grant, nullptr);
}

// A grant read before its artifact's drop (a session ended meanwhile) is
// not kept; another artifact's drop seldom refuses it, never wrongly keeps it.
TEST(ViewGrantCache, DropEndsEveryGrantOfTheArtifactAndRefusesOlderLookups) {
  ViewGrantCache c;
  c.resume();
  for (const char* h : {"h1", "h2"}) {
    auto miss = c.find(kA, h);
    ASSERT_TRUE(c.put(kA, h, grant(kA, 1), miss.ticket));
  }
  auto otherMiss = c.find(kB, "h3");
  ASSERT_TRUE(c.put(kB, "h3", grant(kB, 2), otherMiss.ticket));

  // The ticket is taken before the drop and used after it, as by a request still reading its grant
  // when the session ends.
  auto stale = c.find(kA, "h4");
  c.drop(kA);
  EXPECT_EQ(c.find(kA, "h1").grant, nullptr);
  EXPECT_EQ(c.find(kA, "h2").grant, nullptr);
  EXPECT_NE(c.find(kB, "h3").grant, nullptr);
  EXPECT_FALSE(c.put(kA, "h4", grant(kA, 1), stale.ticket));
  EXPECT_EQ(c.find(kA, "h4").grant, nullptr);

  // A lookup from before a suspension and resumption is refused as well.
  auto before = c.find(kB, "h5");
  c.suspend();
  c.resume();
  EXPECT_FALSE(c.put(kB, "h5", grant(kB, 2), before.ticket));
  // This entry outlived the drop of kA but not the suspension: resuming starts empty.
  EXPECT_EQ(c.find(kB, "h3").grant, nullptr);
}

TEST(ViewGrantCache, BoundedByArtifactsKept) {
  ViewGrantCache c(2);
  c.resume();
  for (const std::string id : {kA, kB, std::string("0a1b2c3d-0000-4000-8000-00000000000c")}) {
    auto miss = c.find(id, "h");
    EXPECT_TRUE(c.put(id, "h", grant(id, 1), miss.ticket));
  }
  int kept = 0;
  for (const std::string id : {kA, kB, std::string("0a1b2c3d-0000-4000-8000-00000000000c")})
    kept += c.find(id, "h").grant != nullptr;
  // Three puts succeed with room for two artifacts; which one had to go is left open.
  EXPECT_EQ(kept, 2);
}

}  // namespace

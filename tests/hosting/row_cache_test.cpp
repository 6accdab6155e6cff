#include "hosting/row_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using hosting::HostRow;
using hosting::HostRowCache;

const std::string kA = "0a1b2c3d-0000-4000-8000-00000000000a";
const std::string kB = "0a1b2c3d-0000-4000-8000-00000000000b";

HostRow siteRow(const std::string& id, const std::string& key) {
  HostRow r;
  r.ID = id;
  r.Version = 1;
  r.VersionKey = key;
  r.Settings.Site = true;
  return r;
}

// A lookup that misses, then its put: whether the row was kept.
bool missThenPut(HostRowCache& c, const std::string& id, const std::string& key) {
  auto f = c.find(id);
  if (f.row) return false;
  return c.put(id, siteRow(id, key), f.ticket);
}

TEST(HostRowCache, KeepsNothingUntilResumed) {
  HostRowCache c;
  EXPECT_FALSE(c.active());
  EXPECT_FALSE(missThenPut(c, kA, "v1"));
  EXPECT_EQ(c.find(kA).row, nullptr);
  c.resume();
  EXPECT_TRUE(missThenPut(c, kA, "v1"));
  auto hit = c.find(kA);
  ASSERT_NE(hit.row, nullptr);
  EXPECT_EQ(hit.row->VersionKey, "v1");
}

// A put is refused when its id, or everything, was dropped after the
// lookup's ticket was taken: the query may have read the row as it was.
TEST(HostRowCache, PutAfterAnInvalidationIsRefused) {
  struct Case {
    const char* name;
    void (*between)(HostRowCache&);  // runs between the ticket and the put
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [](HostRowCache&) {}, true},
      {"the id dropped", [](HostRowCache& c) { c.drop(kA); }, false},
      {"suspended", [](HostRowCache& c) { c.suspend(); }, false},
      {"suspended and resumed",
       [](HostRowCache& c) {
         c.suspend();
         c.resume();
       },
       false},
      {"resumed again", [](HostRowCache& c) { c.resume(); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HostRowCache c;
    c.resume();
    auto ticket = c.find(kA).ticket;
    tc.between(c);
    EXPECT_EQ(c.put(kA, siteRow(kA, "old"), ticket), tc.kept);
    EXPECT_EQ(c.find(kA).row != nullptr, tc.kept);
    // A lookup that starts afterwards keeps its row, unless suspended.
    c.drop(kA);
    EXPECT_EQ(missThenPut(c, kA, "new"), c.active());
  }
}

TEST(HostRowCache, DropRemovesOneEntryAndRefusesOnlyItsStaleTickets) {
  HostRowCache c;
  c.resume();
  ASSERT_TRUE(missThenPut(c, kA, "a1"));
  ASSERT_TRUE(missThenPut(c, kB, "b1"));
  c.drop(kA);
  EXPECT_EQ(c.find(kA).row, nullptr);
  ASSERT_NE(c.find(kB).row, nullptr);
  EXPECT_EQ(c.find(kB).row->VersionKey, "b1");
  // A dropped id that was never kept still refuses the put of a lookup in flight.
  const std::string other = "0a1b2c3d-0000-4000-8000-0000000000cc";
  auto ticket = c.find(other).ticket;
  c.drop(other);
  EXPECT_FALSE(c.put(other, siteRow(other, "x"), ticket));
}

TEST(HostRowCache, LostListenerDropsEverythingAndRefusesPutsUntilResumed) {
  HostRowCache c;
  c.resume();
  ASSERT_TRUE(missThenPut(c, kA, "a1"));
  ASSERT_TRUE(missThenPut(c, kB, "b1"));
  c.suspend();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.find(kA).row, nullptr);
  // Lookups made while suspended keep nothing, before or after the resume.
  auto during = c.find(kA).ticket;
  EXPECT_FALSE(c.put(kA, siteRow(kA, "a2"), during));
  EXPECT_FALSE(missThenPut(c, kB, "b2"));
  c.resume();
  EXPECT_FALSE(c.put(kA, siteRow(kA, "a2"), during));
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(missThenPut(c, kA, "a3"));
  EXPECT_EQ(c.find(kA).row->VersionKey, "a3");
}

TEST(HostRowCache, StaysWithinItsBound) {
  HostRowCache c(8);
  c.resume();
  for (int i = 0; i < 100; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0a1b2c3d-0000-4000-8000-%012d", i);
    ASSERT_TRUE(missThenPut(c, id, "v"));
    EXPECT_LE(c.size(), 8u);
  }
  // The last one is kept.
  EXPECT_NE(c.find("0a1b2c3d-0000-4000-8000-000000000099").row, nullptr);
}

TEST(HostRowCache, ExpiryIsTheInstancesClock) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::optional<system_clock::time_point> expires;
    bool expired;
  };
  const auto now = system_clock::now();
  const Case cases[] = {
      {"none", std::nullopt, false},
      {"past", now - seconds(1), true},
      {"future", now + hours(1), false},
      {"the clock's end", system_clock::time_point::max(), false},
  };
  for (const auto& tc : cases) {
    HostRow r = siteRow(kA, "v");
    r.Expired = !tc.expired;  // the database's verdict of an older read does not count
    r.Settings.ExpiresAt = tc.expires;
    EXPECT_EQ(hosting::expiredNow(r), tc.expired) << tc.name;
  }
}

TEST(CanonicalArtifactId, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const std::string canonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const Case cases[] = {
      {canonical, canonical},
      {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", canonical},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", canonical},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", canonical},
      {"0a1b-2c3d-4e5f-4a6b-8c7d-9e0f-1a2b-3c4d", canonical},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", std::nullopt},    // a digit short
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d0", std::nullopt},  // one too many
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", std::nullopt},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(hosting::canonicalArtifactId(tc.in), tc.want) << tc.in;
}

}  // namespace

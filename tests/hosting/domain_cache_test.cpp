/*
 * Exercises a cache of domain name to artifact id answers in which a "no such domain" answer is
 * kept as a known one. A miss hands out a ticket, and the later put is accepted if nothing
 * invalidated that name in between and the cache has been resumed.
 */
#include "hosting/domain_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using hosting::DomainCache;

const std::string kID = "0a1b2c3d-0000-4000-8000-00000000000a";

// A lookup that misses, then its put of `id`.
void missThenPut(DomainCache& c, const std::string& name, std::optional<std::string> id) {
  auto f = c.find(name);
  // A failed ASSERT in a void helper returns from the helper alone, so the calling test carries
  // on.
  ASSERT_FALSE(f.known);
  c.put(name, std::move(id), f.ticket);
}

TEST(DomainCache, KeepsBothAnswersOnceResumed) {
  DomainCache c;
  missThenPut(c, "a.example", kID);
  EXPECT_FALSE(c.find("a.example").known) << "suspended at start";
  c.resume();
  missThenPut(c, "a.example", kID);
  missThenPut(c, "b.example", std::nullopt);
  auto a = c.find("a.example");
  EXPECT_TRUE(a.known);
  EXPECT_EQ(a.artifactID, kID);
  auto b = c.find("b.example");
  EXPECT_TRUE(b.known);
  EXPECT_EQ(b.artifactID, std::nullopt);
}

TEST(DomainCache, DropsAndRefusesAnswersReadBeforeThem) {
  DomainCache c;
  c.resume();
  missThenPut(c, "a.example", std::nullopt);
  c.drop("a.example");
  EXPECT_FALSE(c.find("a.example").known);

  // A query that began before the drop may have read the old row.
  auto before = c.find("b.example");
  c.drop("b.example");
  c.put("b.example", std::nullopt, before.ticket);
  EXPECT_FALSE(c.find("b.example").known);

  // After suspend and resume the cache accepts puts again, so the refusal here comes from the old
  // ticket, not from the suspended state.
  auto beforeSuspend = c.find("c.example");
  c.suspend();
  c.resume();
  c.put("c.example", kID, beforeSuspend.ticket);
  EXPECT_FALSE(c.find("c.example").known);
}

TEST(DomainCache, FullCacheStartsOver) {
  // With a bound of 2, the third put clears the older entries before storing its own.
  DomainCache c(2);
  c.resume();
  missThenPut(c, "a.example", std::nullopt);
  missThenPut(c, "b.example", std::nullopt);
  missThenPut(c, "c.example", kID);
  EXPECT_FALSE(c.find("a.example").known);
  EXPECT_TRUE(c.find("c.example").known);
}

}  // namespace

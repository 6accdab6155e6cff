/*
 * Registers patterns on a router and checks which one a method and path select, along with the
 * captured parameters or a redirect location. A second part checks path cleaning by table.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace {

http::Handler noop() {
  return [](http::Request&, http::Response&) -> http::asio::awaitable<void> { co_return; };
}

// A literal segment beats a wildcard in the same position, whichever was
// registered first.
TEST(Router, LiteralSegmentBeatsWildcard) {
  for (bool literalFirst : {false, true}) {
    SCOPED_TRACE(literalFirst ? "literal first" : "wildcard first");
    http::Router r;
    if (literalFirst) r.handle("GET /api/artifacts/latest", noop());
    r.handle("GET /api/artifacts/{id}", noop());
    if (!literalFirst) r.handle("GET /api/artifacts/latest", noop());
    // The catch-all fits both paths below as well, yet it has to lose to the longer patterns.
    r.handle("/", noop());
    EXPECT_EQ(r.match("GET", "/api/artifacts/latest").pattern, "GET /api/artifacts/latest");
    const auto other = r.match("GET", "/api/artifacts/abc");
    EXPECT_EQ(other.pattern, "GET /api/artifacts/{id}");
    EXPECT_EQ(other.params, (std::vector<std::pair<std::string, std::string>>{{"id", "abc"}}));
  }
}

TEST(Router, NoCatchAllLeavesNone) {
  http::Router r;
  r.handle("GET /a", noop());
  EXPECT_EQ(r.match("GET", "/b").kind, http::Router::Match::None);
  // The path is known, but only for GET; with no catch-all, another method also ends in None.
  EXPECT_EQ(r.match("POST", "/a").kind, http::Router::Match::None);
  // A method-less pattern answers every method.
  r.handle("/b/", noop());
  EXPECT_EQ(r.match("PUT", "/b/c").pattern, "/b/");
  // A subtree pattern does not serve its own path without the slash; the match carries the
  // location to go to instead.
  EXPECT_EQ(r.match("PUT", "/b").location, "/b/");
}

TEST(CleanURLPath, Table) {
  // Each ".." removes one segment and stops at the root: "/a/b/../c" gives "/a/c" and "/../a"
  // gives "/a". A trailing slash survives. Escapes are not decoded, so "/a%2F.." is a single
  // segment.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},           {"//", "/"},          {"/a", "/a"},       {"/a/", "/a/"},
      {"a", "/a"},         {"/a//b", "/a/b"},    {"/a/./b", "/a/b"},   {"/a/.", "/a"},     {"/a/./", "/a/"},
      {"/a/..", "/"},      {"/a/../", "/"},      {"/../a", "/a"},      {"/a/b/../c", "/a/c"},
      {"/a%2F..", "/a%2F.."}, {"/a/...", "/a/..."},
  };
  for (auto [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(http::cleanURLPath(in), want);
  }
}

}  // namespace

/*
 * Checks the rules that a site gives as text for redirects and response headers, from parsing to
 * matching and filling in targets. A pattern from parsePattern and a path from MatchPath::of are
 * compared by matches; captures then yields the named pieces, which substitute puts into a target.
 * The two line parsers add good rules to a SiteRules and report refused lines as numbered
 * warnings, so one bad line does not stop those after it.
 */
#include "site_rules/site_rules.h"

#include <gtest/gtest.h>

namespace site_rules {
namespace {

TEST(SiteRules, PatternMatching) {
  struct Case {
    std::string pattern, path;
    bool matches;
    Captures caps;
  } cases[] = {
      {"/a/b", "/a/b", true, {}},
      {"/a/b", "/a/b/", true, {}},
      {"/a/b/", "/a/b", true, {}},
      {"/a/b", "/a/c", false, {}},
      {"/a/b", "/a/b/c", false, {}},
      {"/", "/", true, {}},
      {"/:x", "/", false, {}},
      {"/:x/:y", "/1/2", true, {{"x", "1"}, {"y", "2"}}},
      {"/:x/:y", "/1", false, {}},
      {"/*", "/", true, {{"splat", ""}}},
      {"/a/*", "/a", true, {{"splat", ""}}},
      {"/a/*", "/a/b/c", true, {{"splat", "b/c"}}},
      {"/a/*", "/ab/c", false, {}},
      {"/:p/*", "/x/y/z", true, {{"p", "x"}, {"splat", "y/z"}}},
      {"/A", "/a", false, {}},
      // Empty segments count for nothing, and what "*" takes has none.
      {"/a/*", "//a//b///c/", true, {{"splat", "b/c"}}},
      {"/:x/b", "/1//b", true, {{"x", "1"}}},
      {"/:x/:x/*", "/1/2/3", true, {{"x", "1"}, {"x", "2"}, {"splat", "3"}}},
      {"/a/:x", "/b/c", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.path);
    auto p = parsePattern(c.pattern);
    ASSERT_TRUE(p);
    auto path = MatchPath::of(c.path);
    ASSERT_TRUE(path);
    // Matching is asserted first, as captures is called only for a pair that matches.
    ASSERT_EQ(matches(*p, *path), c.matches);
    if (c.matches) {
      EXPECT_EQ(captures(*p, *path), c.caps);
    }
  }
  // In turn: no leading slash, nothing at all, "*" before the end, "*" as part of a segment, a
  // colon without a name, and a character not allowed in a name.
  for (std::string bad : {"a/b", "", "/*/a", "/a*", "/:", "/:a-b"}) EXPECT_FALSE(parsePattern(bad)) << bad;
}

TEST(SiteRules, MatchedPathLimit) {
  // Bytes and segments are limited separately, so each limit is tried at its value and one past
  // it. The segment cases need 2 * segments + 2 bytes to fit within the byte limit.
  const std::size_t bytes = kMaxMatchedPath.bytes, segments = kMaxMatchedPath.segments;
  // "/x" repeated: n segments in 2n bytes.
  auto deep = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "/x";
    return out;
  };
  struct Case {
    std::string what, path;
    bool kept;
  } cases[] = {
      {"longest path", "/" + std::string(bytes - 1, 'a'), true},
      {"a byte more", "/" + std::string(bytes, 'a'), false},
      {"slashes alone count as bytes", std::string(bytes + 1, '/'), false},
      {"most segments", deep(segments), true},
      {"a segment more", deep(segments + 1), false},
      {"empty segments are not counted", deep(segments) + "//", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = MatchPath::of(c.path);
    ASSERT_EQ(path.has_value(), c.kept);
    if (!path) continue;
    // What a "*" takes of the longest paths is the whole of them.
    auto p = parsePattern("/*");
    ASSERT_TRUE(matches(*p, *path));
    // The index of the last character that is not a slash serves as the length, which drops the
    // leading slash and the trailing ones: for "/x/x//" it is 3, giving "x/x".
    const auto want = c.path.substr(1, c.path.find_last_not_of('/'));
    EXPECT_EQ(captures(*p, *path), (Captures{{"splat", want}}));
  }
  // A pattern as long as a rule line may be still matches its own path.
  std::string longest;
  while (longest.size() + 2 <= kMaxRuleLine) longest += "/y";
  auto p = parsePattern(longest);
  ASSERT_TRUE(p);
  // Ties the two limits together: a path of kMaxRuleLine bytes in two-byte segments must still be
  // kept, so raising the line limit alone can make this fail.
  auto path = MatchPath::of(longest);
  ASSERT_TRUE(path);
  EXPECT_TRUE(matches(*p, *path));
}

TEST(SiteRules, RedirectLines) {
  SiteRules r;
  parseRedirects(
      "# comment\n"
      "\n"
      "/a /b\r\n"
      "  /c   https://x.example/c   302!  \n"
      "/d /e 200\n"
      "/f\n"
      "/g /h 418\n"
      "/i /j 301 extra\n"
      "j /k\n"
      "/l mailto:x\n"
      "/m https://x.example/ 200\n"
      "/n //other.example/\n"
      "/o /p 404\n"
      "/q\x01 /r\n",
      r);
  ASSERT_EQ(r.redirects.size(), 4u);
  EXPECT_EQ(r.redirects[0].to, "/b");
  EXPECT_EQ(r.redirects[0].status, 301);
  EXPECT_FALSE(r.redirects[0].force);
  EXPECT_EQ(r.redirects[1].to, "https://x.example/c");
  EXPECT_EQ(r.redirects[1].status, 302);
  EXPECT_TRUE(r.redirects[1].force);
  EXPECT_EQ(r.redirects[2].status, 200);
  EXPECT_EQ(r.redirects[3].status, 404);
  const std::vector<std::string> warned = {"_redirects line 6: ", "_redirects line 7: ", "_redirects line 8: ",
                                           "_redirects line 9: ", "_redirects line 10: ", "_redirects line 11: ",
                                           "_redirects line 12: ", "_redirects line 14: "};
  ASSERT_EQ(r.warnings.size(), warned.size());
  // Only the file name and line number are compared, not the wording of the reason.
  for (std::size_t i = 0; i < warned.size(); ++i) EXPECT_TRUE(r.warnings[i].starts_with(warned[i])) << r.warnings[i];
}

TEST(SiteRules, HeaderBlocks) {
  SiteRules r;
  parseHeaders(
      "/*\n"
      "  X-Frame-Options: DENY\n"
      "  Set-Cookie: a=b\n"
      "  transfer-encoding: chunked\n"
      "  Content-Length: 1\n"
      "  Content-Encoding: br\n"
      "  Content-Type: text/html\n"
      "  Bad Name: x\n"
      "  no colon\n"
      "not-a-path\n"
      "  X-Lost: 1\n"
      "/b\n"
      "\tCache-Control:   max-age=60  \n",
      r);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].headers, (std::vector<std::pair<std::string, std::string>>{{"X-Frame-Options", "DENY"}}));
  EXPECT_EQ(r.headers[1].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "max-age=60"}}));
  ASSERT_EQ(r.warnings.size(), 9u);
  EXPECT_EQ(r.warnings[0], "_headers line 3: Set-Cookie cannot be set here");
  EXPECT_EQ(r.warnings[1], "_headers line 4: transfer-encoding cannot be set here");
  EXPECT_EQ(r.warnings[7],
            "_headers line 10: a path line must hold one path such as \"/\", \"/blog/:slug\" or \"/assets/*\": it "
            "starts with \"/\", a segment \":name\" matches any one segment, and \"*\" matches the rest, as the last "
            "segment only");
  // The lines of a refused block are named too, and never join the block before it.
  EXPECT_EQ(r.warnings[8], "_headers line 11: left out with the refused path line 10");
  // A control character gives the path line a reason of its own, but the header below it is left
  // out in the same way.
  SiteRules controls;
  parseHeaders("/a\n  X-A: 1\n/b\x1b\n  X-B: 2\n", controls);
  ASSERT_EQ(controls.headers.size(), 1u);
  EXPECT_EQ(controls.headers[0].headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}}));
  EXPECT_EQ(controls.warnings, (std::vector<std::string>{"_headers line 3: control character",
                                                         "_headers line 4: left out with the refused path line 3"}));

  // With no path line before it at all, refused or not, the header gets a different message.
  SiteRules orphan;
  parseHeaders("  X-A: 1\n", orphan);
  EXPECT_EQ(orphan.warnings, std::vector<std::string>{"_headers line 1: a header line must follow a path line"});
}

// What would reach beyond the artifact's own host: a target that browsers
// read as another host's, a header that clears the base domain's storage.
TEST(SiteRules, RefusedForReachingBeyondTheHost) {
  struct Case {
    std::string line;
    bool kept;
  } targets[] = {
      {"/a //other.example/", false},
      {"/a /\\other.example/", false},
      {"/a /\\other.example/ 302!", false},
      {"/a /\\x 200", false},
      {"/a /b\\c", true},
      {"/a /b/\\c", true},
  };
  for (const auto& k : targets) {
    SCOPED_TRACE(k.line);
    SiteRules r;
    parseRedirects(k.line + "\n", r);
    EXPECT_EQ(r.redirects.size(), k.kept ? 1u : 0u);
    if (!k.kept) {
      EXPECT_EQ(r.warnings, std::vector<std::string>{"_redirects line 1: the target must be a path or an http(s) URL"});
    }
  }
  for (std::string name : {"Clear-Site-Data", "clear-site-data", "Set-Cookie"}) {
    SCOPED_TRACE(name);
    SiteRules r;
    // The refused header takes nothing else with it: the next line of the block is kept. The
    // warning repeats the name in the case it was written in.
    parseHeaders("/*\n  " + name + ": \"cookies\"\n  X-Kept: 1\n", r);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].headers, (std::vector<std::pair<std::string, std::string>>{{"X-Kept", "1"}}));
    EXPECT_EQ(r.warnings, std::vector<std::string>{"_headers line 2: " + name + " cannot be set here"});
  }
}

TEST(SiteRules, Bounds) {
  std::string many;
  for (int i = 0; i < 2001; ++i) many += "/r" + std::to_string(i) + " /t\n";
  // 7 + 1000 = 1007 characters. The rule count is already full here, yet the warning is about
  // length, so length is judged first.
  many += "/long /" + std::string(1000, 'x') + "\n";
  SiteRules r;
  parseRedirects(many, r);
  EXPECT_EQ(r.redirects.size(), kMaxRules);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0], "_redirects line 2001: more than 2000 rules");
  EXPECT_EQ(r.warnings[1], "_redirects line 2002: longer than 1000 characters");

  // The warnings a deploy reports, from both files in turn.
  auto w = siteRulesWarnings("/a\n", "/x\n  Set-Cookie: s=1\n");
  // Warnings for redirects come before those for headers; "/a" is refused because it has no
  // target.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].starts_with("_redirects line 1: "));
  EXPECT_EQ(w[1], "_headers line 2: Set-Cookie cannot be set here");
}

TEST(SiteRules, Substitution) {
  const Captures caps = {{"slug", "a b"}, {"splat", "x/\r\n%"}};
  // With true, captured bytes are percent-encoded but slashes are kept, so a "*" may fill several
  // segments. The line break becomes %0D%0A; with false, as below, it goes into the result
  // unchanged.
  EXPECT_EQ(substitute("/p/:slug/:splat?k=:slug", caps, true), "/p/a%20b/x/%0D%0A%25?k=a%20b");
  EXPECT_EQ(substitute("/p/:splat", caps, false), "/p/x/\r\n%");
  // Names that captured nothing stay as written.
  EXPECT_EQ(substitute("/:other:slug:", caps, false), "/:othera b:");
}

}  // namespace
}  // namespace site_rules

/*
 * Checks gitignore-style matching on two levels: first the bare glob matcher on pairs of pattern
 * and text, then a parsed rule list asked about paths. The larger tests are tables walked by one
 * loop that names the failing row through SCOPED_TRACE, so a new case is one more row.
 */
#include "cli/ignore_rules.h"

#include <gtest/gtest.h>

namespace {

using cli::globMatch;
using cli::IgnoreRules;

TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "a.log.gz", false},
      {"*.log", "dir/a.log", false},  // * stops at '/'
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"**/x", "x", true},  // "**/" may be empty
      {"**/x", "a/b/x", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"[abc].txt", "b.txt", true},
      {"[!abc].txt", "b.txt", false},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},      // a ']' first in a class is a member
      {"[abc", "[abc", true},  // an unclosed class is literal
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"", "", true},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(globMatch(c.pattern, c.text), c.match);
  }
}

TEST(IgnoreRules, GitignoreStyle) {
  // Order matters here: "!keep.log" takes names back because it comes after "*.log". The backslash
  // in "\\#hash" keeps that line from being read as a comment, and the blanks and the CR at line
  // ends must not become part of a pattern.
  const auto rules = IgnoreRules::parse(
      "# comment\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "/top.txt\n"
      "docs/*.md\n"
      "trailing.txt   \n"
      "\\#hash\n"
      "crlf.txt\r\n");
  struct Case {
    // The folder flag is passed in along with the path, so the same "build" can be ignored as a
    // folder and kept as a file.
    const char* path;
    bool folder;
    bool ignored;
  } cases[] = {
      {"a.log", false, true},          {"deep/in/a.log", false, true},  // no '/': a name at any depth
      {"keep.log", false, false},                                       // taken back by the later !
      {"deep/keep.log", false, false}, {"build", true, true},           {"sub/build", true, true},
      {"build", false, false},                                           // a trailing / matches folders only
      {"top.txt", false, true},        {"sub/top.txt", false, false},    // a leading / anchors at the root
      {"docs/a.md", false, true},      {"docs/sub/a.md", false, false},  // anchored, * stays in one element
      {"x/docs/a.md", false, false},   {"trailing.txt", false, true},   {"#hash", false, true},
      {"comment", false, false},       {"crlf.txt", false, true},       {"index.html", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rules.ignored(c.path, c.folder), c.ignored);
  }
}

TEST(IgnoreRules, EmptyFileIgnoresNothing) {
  EXPECT_FALSE(IgnoreRules::parse("").ignored("a", false));
  EXPECT_FALSE(IgnoreRules::parse("\n# only a comment\n").ignored("a", true));
}

}  // namespace

// Which paths of a folder a deploy leaves out: the patterns of its
// .quorvelignore, read as a .gitignore is. One pattern a line; blank lines
// and lines starting with # are skipped; a leading ! takes a path back in; a
// trailing / matches folders only; a pattern with a / before its end is
// anchored at the folder's root, one without matches a name at any depth.
// * and ? match within one path element, ** across elements, [a-z] and
// [!a-z] one character of a class; a backslash makes the next character
// literal. The last pattern that matches decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Glob match of a whole text: `*`, `?` and classes stop at '/', `**` does not.
bool globMatch(std::string_view pattern, std::string_view text);

class IgnoreRules {
 public:
  static IgnoreRules parse(std::string_view text);

  // `path`: '/'-separated and relative to the folder.
  bool ignored(std::string_view path, bool isFolder) const;

 private:
  struct Rule {
    std::string pattern;
    bool negate = false;
    bool foldersOnly = false;
    bool anchored = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace cli

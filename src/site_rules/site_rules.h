// The two rules files at the root of a site-mode artifact: `_redirects`
// (one rule a line: "from to [status][!]") and `_headers` (a path pattern,
// then indented "Name: value" lines). Both are read once per content version
// and kept parsed; a line that does not parse is skipped with a warning.
//
// Patterns are matched against the decoded request path, segment by
// segment: ":name" takes one non-empty segment, a trailing "*" takes the
// rest (possibly nothing). A trailing "/" counts for nothing on either side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace site_rules {

inline constexpr std::size_t kMaxRules = 2000;
inline constexpr std::size_t kMaxRuleLine = 1000;

// A parsed path pattern.
struct PathPattern {
  std::vector<std::string> segments;  // literal segments, or ":name"
  bool splat = false;                 // ended in "*"
};

std::optional<PathPattern> parsePattern(std::string_view text);

// The longest request path that rules are matched against, in decoded bytes
// and in segments; site mode answers a longer one 414. Real paths are a few
// hundred bytes; a pattern line of at most kMaxRuleLine characters has fewer
// segments than this, so every pattern that can be written still matches.
struct PathLimit {
  std::size_t bytes;
  std::size_t segments;
};
inline constexpr PathLimit kMaxMatchedPath{.bytes = 8192, .segments = 512};

// A request path as patterns see it: its non-empty segments, kept joined by
// single slashes so that what a trailing "*" takes is one slice of it. Split
// once per request; matching reads it without copying.
class MatchPath {
 public:
  // Nothing for a path beyond kMaxMatchedPath.
  static std::optional<MatchPath> of(std::string_view path);

  std::size_t size() const { return ends_.size(); }
  std::string_view segment(std::size_t i) const;
  // Segments i and after, joined by "/"; "" past the last.
  std::string_view rest(std::size_t i) const;

 private:
  std::size_t start(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1] + 1; }

  std::string text_;               // the segments joined by "/"
  std::vector<std::size_t> ends_;  // where each segment ends in text_
};

// Whether `p` matches `path`: no allocation, at most one comparison per
// segment of the pattern.
bool matches(const PathPattern& p, const MatchPath& path);

// What a match captured: ":name" -> segment, and "splat". Views into the
// pattern and the path, which outlive them.
using Captures = std::vector<std::pair<std::string_view, std::string_view>>;

// The captures of a pattern that matches (see matches): built for the rule
// that is applied, not for every rule tried.
Captures captures(const PathPattern& p, const MatchPath& path);

struct RedirectRule {
  PathPattern from;
  std::string to;   // "/..." or an absolute http(s) URL
  int status = 301;  // 301, 302, 303, 307, 308, 200 (rewrite) or 404
  bool force = false;
};

struct HeaderRule {
  PathPattern path;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SiteRules {
  std::vector<RedirectRule> redirects;
  std::vector<HeaderRule> headers;
  std::vector<std::string> warnings;  // "_redirects line 3: ..." in file order
};

// Parses the files' texts into `out`, appending a warning per skipped line.
void parseRedirects(std::string_view text, SiteRules& out);
void parseHeaders(std::string_view text, SiteRules& out);

// `to` with ":name" and ":splat" replaced by what the match captured; the
// replacements are percent-encoded for `encode` (a Location), raw otherwise.
std::string substitute(std::string_view to, const Captures& caps, bool encode);

// The warnings of the rules files at the root of an artifact folder
// (`_redirects`, `_headers`), as a deploy reports them.
std::vector<std::string> siteRulesWarnings(const std::string& artifactFolder);
// The same for the files' texts.
std::vector<std::string> siteRulesWarnings(std::string_view redirectsText, std::string_view headersText);

// Reads the two files of an artifact folder and parses them. A file that
// cannot be read counts as absent; one larger than any valid file is cut.
SiteRules loadSiteRules(const std::string& artifactFolder);

}  // namespace site_rules

/*
 * Parses the _redirects and _headers files of an artifact into SiteRules, and matches paths
 * against the patterns in them. Both parsers go line by line: a good line adds to the rules, a bad
 * one adds a warning with its number and is skipped, so the rest is still read. Patterns and paths
 * are cut at slashes in the same way, which lets matches compare them segment by segment. For a
 * pair that matches has accepted, captures collects the named parts and substitute puts them into
 * a target.
 */
#include "site_rules/site_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "platform/http/message.h"
#include "platform/http/percent_encoding.h"

namespace site_rules {

namespace {

// Far more than 2,000 lines of 1,000 characters: what lies beyond is cut.
constexpr std::size_t kMaxRulesFile = 4u << 20;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Tab passes because it separates fields. A carriage return is refused unless it ends the
    // line, where forEachLine has already removed it.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool tokenChar(char c) {
  if (nameChar(c)) return true;
  return std::string_view("!#$%&'*+-.^`|~").find(c) != std::string_view::npos;
}

// Empty segments are dropped, so "/a//b/" and "/a/b" both give a and b, and "/" gives none. The
// views point into `path`.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto seg = path.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls `each(number, line)` for the lines of `text`, without their line ends.
template <class F>
void forEachLine(std::string_view text, F each) {
  // Blank and comment lines are counted too, so the numbers in warnings agree with the file. A
  // newline at the very end adds no extra line.
  std::size_t number = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(++number, line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string where(std::string_view file, std::size_t number) {
  return std::string(file) + " line " + std::to_string(number) + ": ";
}

// What a refused path pattern is told to look like.
constexpr const char* kPatternForm =
    "\"/\", \"/blog/:slug\" or \"/assets/*\": it starts with \"/\", a segment \":name\" matches any one "
    "segment, and \"*\" matches the rest, as the last segment only";

// The checks every line of both files passes; the warning when it fails.
std::optional<std::string> lineProblem(std::string_view line) {
  if (line.size() > kMaxRuleLine) return "longer than " + std::to_string(kMaxRuleLine) + " characters";
  if (hasControl(line)) return std::string("control character");
  return std::nullopt;
}

bool isAbsoluteURL(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

std::optional<int> parseStatus(std::string_view s) {
  static constexpr std::array<int, 7> kAllowed = {301, 302, 303, 307, 308, 200, 404};
  // With exactly three digits v cannot overflow, and forms such as "0301" are refused.
  if (s.size() != 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  for (int a : kAllowed)
    if (a == v) return v;
  return std::nullopt;
}

// Header names that the service itself decides, or that would let a page
// set or clear what browsers keep for the host's domain: cookies (and
// storage) that the application under the base domain may share.
bool forbiddenHeader(std::string_view name) {
  for (std::string_view f :
       {"Set-Cookie", "Clear-Site-Data", "Content-Length", "Content-Encoding", "Transfer-Encoding", "Content-Type"})
    if (http::iequals(name, f)) return true;
  return false;
}

std::string readCapped(const std::string& path) {
  std::string out;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. A file that cannot be opened reads as empty, which
  // yields no rules and no warnings.
  http::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return out;
  char buf[16384];
  while (out.size() < kMaxRulesFile) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read error is treated like the end of the file: what came before it is kept.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // After a short read the total need not be a multiple of the buffer size, so the last read can
  // pass the cap by up to 16383 bytes.
  if (out.size() > kMaxRulesFile) out.resize(kMaxRulesFile);
  return out;
}

}  // namespace

std::optional<PathPattern> parsePattern(std::string_view text) {
  if (!text.starts_with('/')) return std::nullopt;
  PathPattern p;
  const auto segs = splitSegments(text);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto seg = segs[i];
    if (seg == "*") {
      if (i + 1 != segs.size()) return std::nullopt;
      p.splat = true;
      break;
    }
    // A star within a segment, as in "a*", is refused rather than taken literally.
    if (seg.find('*') != std::string_view::npos) return std::nullopt;
    if (seg.front() == ':') {
      // Names are held to nameChar because substitute reads them from a target with the same test;
      // it could never find a name like "a-b".
      if (seg.size() == 1) return std::nullopt;
      for (char c : seg.substr(1))
        if (!nameChar(c)) return std::nullopt;
    }
    // A stored segment is never empty; matches and captures rely on that when they call front().
    p.segments.emplace_back(seg);
  }
  return p;
}

// Keeps a copy with single slashes and the end offset of each segment: "/a//bc/" becomes text_
// "a/bc" with ends_ 1 and 4. A path over either limit gives nullopt, so the work per match stays
// bounded.
std::optional<MatchPath> MatchPath::of(std::string_view path) {
  if (path.size() > kMaxMatchedPath.bytes) return std::nullopt;
  MatchPath out;
  out.text_.reserve(path.size());
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto seg = path.substr(0, slash);
    if (!seg.empty()) {
      if (out.ends_.size() == kMaxMatchedPath.segments) return std::nullopt;
      if (!out.text_.empty()) out.text_ += '/';
      out.text_ += seg;
      out.ends_.push_back(out.text_.size());
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// `i` must be below size(), which is not checked here. The view lasts only as long as this object
// and its text.
std::string_view MatchPath::segment(std::size_t i) const {
  return std::string_view(text_).substr(start(i), ends_[i] - start(i));
}

// `i` may equal the number of segments: that is a splat with nothing left to match, and it gives
// an empty view.
std::string_view MatchPath::rest(std::size_t i) const {
  return i < ends_.size() ? std::string_view(text_).substr(start(i)) : std::string_view();
}

bool matches(const PathPattern& p, const MatchPath& path) {
  if (path.size() < p.segments.size()) return false;
  if (!p.splat && path.size() != p.segments.size()) return false;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    const std::string& want = p.segments[i];
    if (want.front() != ':' && want != path.segment(i)) return false;
  }
  return true;
}

// Call it only after matches has returned true, since segment(i) is read without a length check.
// The values are views into `path`, which must outlive them.
Captures captures(const PathPattern& p, const MatchPath& path) {
  Captures caps;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    const std::string_view want = p.segments[i];
    if (want.front() == ':') caps.emplace_back(want.substr(1), path.segment(i));
  }
  // Added last, so it wins over a segment named ":splat": substitute keeps the last entry with a
  // given name.
  if (p.splat) caps.emplace_back("splat", path.rest(p.segments.size()));
  return caps;
}

void parseRedirects(std::string_view text, SiteRules& out) {
  forEachLine(text, [&](std::size_t number, std::string_view raw) {
    const auto line = trim(raw);
    // These lines leave before the checks, so an overlong comment draws no warning.
    if (line.empty() || line.front() == '#') return;
    auto warn = [&](const std::string& why) { out.warnings.push_back(where("_redirects", number) + why); };
    if (auto problem = lineProblem(raw)) return warn(*problem);
    // Only accepted rules count toward the limit. Once it is reached, each further rule line gets
    // its own warning.
    if (out.redirects.size() >= kMaxRules) return warn("more than " + std::to_string(kMaxRules) + " rules");
    const auto f = fields(line);
    if (f.size() < 2 || f.size() > 3) return warn("expected \"from to [status]\"");
    RedirectRule rule;
    auto from = parsePattern(f[0]);
    if (!from) return warn(std::string("the source must be a path such as ") + kPatternForm);
    rule.from = std::move(*from);
    rule.to = std::string(f[1]);
    if (!rule.to.starts_with('/') && !isAbsoluteURL(rule.to))
      return warn("the target must be a path or an http(s) URL");
    if (f.size() == 3) {
      std::string_view status = f[2];
      // "301!" sets force and leaves "301" for parseStatus, which accepts nothing but digits.
      // Without a third field, the status that RedirectRule starts with stands.
      if (status.ends_with('!')) {
        rule.force = true;
        status.remove_suffix(1);
      }
      auto parsed = parseStatus(status);
      if (!parsed) return warn("status must be 301, 302, 303, 307, 308, 200 or 404");
      rule.status = *parsed;
    }
    if ((rule.status == 200 || rule.status == 404) && !rule.to.starts_with('/'))
      return warn("a " + std::to_string(rule.status) + " rule must stay within the artifact");
    // Browsers read "/\\" as "//": both begin a host name, not a path.
    if (rule.to.starts_with("//") || rule.to.starts_with("/\\"))
      return warn("the target must be a path or an http(s) URL");
    out.redirects.push_back(std::move(rule));
  });
}

void parseHeaders(std::string_view text, SiteRules& out) {
  // Points to an element of out.headers, so it is cleared before each push_back and taken anew
  // after it, never held across one.
  HeaderRule* current = nullptr;
  std::size_t refusedAt = 0;  // the block's path line was refused: its lines go with it
  std::size_t count = 0;
  forEachLine(text, [&](std::size_t number, std::string_view raw) {
    const auto line = trim(raw);
    if (line.empty() || line.front() == '#') return;
    auto warn = [&](const std::string& why) { out.warnings.push_back(where("_headers", number) + why); };
    // An indented line belongs to the block above; one that starts in the first column opens a new
    // block. raw has a first character here because its trimmed form is not empty.
    const bool pathLine = !blank(raw.front());
    if (pathLine) {
      current = nullptr;
      // The line counts as refused until its pattern has parsed. Either check below may leave
      // early, and the header lines that follow must not fall into the previous block.
      refusedAt = number;
    }
    if (auto problem = lineProblem(raw)) return warn(*problem);
    if (pathLine) {
      const auto f = fields(line);
      auto p = f.size() == 1 ? parsePattern(f[0]) : std::nullopt;
      if (!p) return warn(std::string("a path line must hold one path such as ") + kPatternForm);
      out.headers.push_back(HeaderRule{std::move(*p), {}});
      current = &out.headers.back();
      refusedAt = 0;
      return;
    }
    if (refusedAt != 0) return warn("left out with the refused path line " + std::to_string(refusedAt));
    if (current == nullptr) return warn("a header line must follow a path line");
    // Counts accepted header lines over all blocks together; path lines are not counted.
    if (count >= kMaxRules) return warn("more than " + std::to_string(kMaxRules) + " rules");
    // Only the first colon divides the line, so "X-A: b:c" gives the value "b:c". A line without
    // one keeps its whole text as the name and fails the token test.
    const auto colon = line.find(':');
    const auto name = colon == std::string_view::npos ? line : trim(line.substr(0, colon));
    bool token = colon != std::string_view::npos && !name.empty();
    for (char c : name) token = token && tokenChar(c);
    if (!token) return warn("expected \"Name: value\"");
    if (forbiddenHeader(name)) return warn(std::string(name) + " cannot be set here");
    current->headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    ++count;
  });
}

std::string substitute(std::string_view to, const Captures& caps, bool encode) {
  std::string out;
  std::size_t i = 0;
  while (i < to.size()) {
    if (to[i] == ':') {
      std::size_t j = i + 1;
      while (j < to.size() && nameChar(to[j])) ++j;
      const auto name = to.substr(i + 1, j - i - 1);
      const std::string_view* value = nullptr;
      for (const auto& [k, v] : caps)
        if (k == name) value = &v;
      // An unknown or empty name leaves the colon to be copied as plain text, which is how the one
      // after "https" survives.
      if (value != nullptr && !name.empty()) {
        if (encode)
          http::appendPercentEncoded(out, *value, http::kPathCharacters);
        else
          out += *value;
        // Continues after the name in `to`, so an inserted value that itself holds ":name" is not
        // expanded again.
        i = j;
        continue;
      }
    }
    out += to[i++];
  }
  return out;
}

SiteRules loadSiteRules(const std::string& artifactFolder) {
  SiteRules rules;
  parseRedirects(readCapped(artifactFolder + "/_redirects"), rules);
  parseHeaders(readCapped(artifactFolder + "/_headers"), rules);
  return rules;
}

// Runs the same parsers on text in memory, so for files within kMaxRulesFile the warnings equal
// those of loadSiteRules, redirects first.
std::vector<std::string> siteRulesWarnings(std::string_view redirectsText, std::string_view headersText) {
  SiteRules rules;
  parseRedirects(redirectsText, rules);
  parseHeaders(headersText, rules);
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(rules.warnings);
}

std::vector<std::string> siteRulesWarnings(const std::string& artifactFolder) {
  return loadSiteRules(artifactFolder).warnings;
}

}  // namespace site_rules

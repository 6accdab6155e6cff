/*
 * Decides whether a path is left out by glob rules. parse turns each line of the text into a Rule
 * with its flags stripped off the pattern, and ignored runs a path through the rules in order.
 * Matching is done by matchFrom, which walks pattern and text together and calls itself to try the
 * lengths a star can take, with classMatches handling bracket classes.
 */
#include "cli/ignore_rules.h"

namespace cli {

namespace {

// The character class at p[i] == '['. `closed` tells whether it ends with a
// ']' (if not, '[' is an ordinary character); when it does, i moves past it.
bool classMatches(std::string_view p, std::size_t& i, char ch, bool& closed) {
  const auto c = static_cast<unsigned char>(ch);
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  // A ']' in first place is a member and does not end the class: "[]a]" matches ']' or 'a'.
  const std::size_t first = j;
  bool found = false;
  auto take = [&] {
    if (p[j] == '\\' && j + 1 < p.size()) ++j;
    return static_cast<unsigned char>(p[j++]);
  };
  while (j < p.size() && !(p[j] == ']' && j > first)) {
    const unsigned char lo = take();
    unsigned char hi = lo;
    // A '-' just before the closing ']' is an ordinary member, so "[a-]" matches 'a' or '-'.
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      ++j;
      hi = take();
    }
    if (c >= lo && c <= hi) found = true;
  }
  closed = j < p.size();
  if (!closed) return false;
  i = j + 1;
  // Even a negated class refuses '/', so "[!a]" cannot step into the next path element.
  return found != negate && ch != '/';
}

bool matchFrom(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    const char pc = p[pi];
    if (pc == '*') {
      const bool across = pi + 1 < p.size() && p[pi + 1] == '*';
      std::size_t next = pi + (across ? 2 : 1);
      // "a/**/b" also matches "a/b": the element "**/" may be empty.
      if (across && next < p.size() && p[next] == '/' && (pi == 0 || p[pi - 1] == '/')) {
        if (matchFrom(p, next + 1, t, ti)) return true;
      }
      // The rest of the pattern is tried at k before t[k] is taken into the star, beginning with
      // an empty match. "*.js" fails on "a/b.js": nothing fits at 0 or 1, and t[1] is a '/'.
      for (std::size_t k = ti;; ++k) {
        if (matchFrom(p, next, t, k)) return true;
        if (k == t.size() || (!across && t[k] == '/')) return false;
      }
    }
    // Tested after the star, since a star may still match nothing at the end of the text.
    if (ti == t.size()) return false;
    if (pc == '?') {
      if (t[ti] == '/') return false;
      ++pi;
      ++ti;
      continue;
    }
    if (pc == '[') {
      bool closed = false;
      std::size_t at = pi;
      if (classMatches(p, at, t[ti], closed)) {
        pi = at;
        ++ti;
        continue;
      }
      if (closed) return false;
    }
    char want = pc;
    // A backslash that ends the pattern stands for itself.
    if (pc == '\\' && pi + 1 < p.size()) want = p[++pi];
    if (t[ti] != want) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

std::string_view lastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) { return matchFrom(pattern, 0, text, 0); }

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing blanks go unless escaped with a backslash.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t') &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    if (line.front() == '!') {
      r.negate = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      r.foldersOnly = true;
      line.remove_suffix(1);
    }
    // The trailing '/' is already gone and the leading ones are still there, so "build/" stays
    // unanchored while "/build" and "a/b" are anchored.
    if (line.find('/') != std::string_view::npos) r.anchored = true;
    while (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    r.pattern = std::string(line);
    out.rules_.push_back(std::move(r));
  }
  return out;
}

// Only the path given is judged, not the folders above it: the rule "build/" hits the folder
// "build" but not the file "build/a.js". A later hit overrides an earlier one, so "*.log" followed
// by "!keep.log" keeps "keep.log".
bool IgnoreRules::ignored(std::string_view path, bool isFolder) const {
  bool result = false;
  for (const auto& r : rules_) {
    if (r.foldersOnly && !isFolder) continue;
    const bool hit = r.anchored ? globMatch(r.pattern, path) : globMatch(r.pattern, lastElement(path));
    if (hit) result = !r.negate;
  }
  return result;
}

}  // namespace cli

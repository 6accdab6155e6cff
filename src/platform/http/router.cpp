#include "platform/http/router.h"

#include <stdexcept>

#include "platform/http/html.h"

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Segments are compared and handed out unescaped; a malformed escape leaves
// the segment as it is.
std::string unescapeSegment(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '%') {
      return std::string(s);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A redirect target as it goes into Location. A backslash is escaped:
// browsers read "/\host" like "//host", a link to another site.
std::string locationOf(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') out += "%5C";
    else out += c;
  }
  return out;
}

// True when cleanURLPath would return the path unchanged: rooted, no empty,
// "." or ".." segment except a final empty one.
bool isCanonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

// Splits a rooted path into its segments: "/" -> [""], "/a/" -> ["a", ""].
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(start));
      break;
    }
    segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

}  // namespace

struct Router::Route {
  enum SegKind { Literal, Wildcard };
  struct Seg {
    SegKind kind;
    std::string text;  // literal text, or the wildcard's name
  };
  std::string method;  // empty: every method
  std::vector<Seg> segs;
  bool subtree = false;  // pattern ends in "/": the rest of the path matches
  std::string pattern;
  Handler handler;
};

void Router::handle(std::string_view pattern, Handler h) {
  auto r = std::make_shared<Route>();
  r->pattern = std::string(pattern);
  std::string_view path = pattern;
  if (std::size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    r->method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  }
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route pattern must start with /: " + r->pattern);
  auto segs = splitPath(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    bool last = i + 1 == segs.size();
    if (last && s.empty()) {
      r->subtree = true;  // "/a/" is "/a/" and everything below it
    } else if (s == "{$}") {
      if (!last) throw std::invalid_argument("{$} must end the pattern: " + r->pattern);
      r->segs.push_back({Route::Literal, ""});
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      r->segs.push_back({Route::Wildcard, std::string(s.substr(1, s.size() - 2))});
    } else {
      r->segs.push_back({Route::Literal, unescapeSegment(s)});
    }
  }
  r->handler = std::move(h);
  routes_.push_back(std::move(r));
}

namespace {

struct Candidate {
  const void* route = nullptr;
  bool exact = false;  // no part of the path was left to a subtree pattern
};

}  // namespace

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  if (!isCanonical(path)) {
    if (std::string cleaned = cleanURLPath(path); cleaned != path) {
      // A subtree redirect of the cleaned path wins, as it would after the first redirect anyway.
      Match again = match(method, cleaned);
      m.kind = Match::Redirect;
      m.location = again.kind == Match::Redirect ? again.location : locationOf(cleaned);
      return m;
    }
  }

  auto rawSegs = splitPath(path);
  std::vector<std::string> segs;
  segs.reserve(rawSegs.size());
  for (auto s : rawSegs) segs.push_back(unescapeSegment(s));

  // Best matching route for the given method class over `segs`. Specificity
  // follows a depth-first walk that prefers, at each position, a literal over
  // a wildcard over a subtree remainder.
  auto best = [&](auto&& methodOk, const std::vector<std::string>& ps, bool& exact) -> const Route* {
    const Route* winner = nullptr;
    for (const auto& rp : routes_) {
      const Route& r = *rp;
      if (!methodOk(r)) continue;
      if (r.subtree ? ps.size() < r.segs.size() + 1 : ps.size() != r.segs.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < r.segs.size() && ok; ++i) {
        if (r.segs[i].kind == Route::Literal) ok = ps[i] == r.segs[i].text;
        else ok = !ps[i].empty();
      }
      if (!ok) continue;
      if (winner) {
        // Rank per position: literal 3, wildcard 2, subtree 1.
        auto rank = [](const Route& x, std::size_t i) {
          if (i < x.segs.size()) return x.segs[i].kind == Route::Literal ? 3 : 2;
          return 1;
        };
        bool better = false;
        std::size_t n = std::max(r.segs.size(), winner->segs.size()) + 1;
        for (std::size_t i = 0; i < n; ++i) {
          int a = rank(r, i), b = rank(*winner, i);
          if (a != b) {
            better = a > b;
            break;
          }
        }
        if (!better) continue;
      }
      winner = &r;
    }
    if (winner)
      exact = !winner->subtree || (ps.size() == winner->segs.size() + 1 && ps.back().empty());
    return winner;
  };

  auto find = [&](const std::vector<std::string>& ps, bool& exact) -> const Route* {
    if (auto r = best([&](const Route& x) { return x.method == method; }, ps, exact)) return r;
    if (method == "HEAD")
      if (auto r = best([](const Route& x) { return x.method == "GET"; }, ps, exact)) return r;
    return best([](const Route& x) { return x.method.empty(); }, ps, exact);
  };

  bool exact = false;
  const Route* r = find(segs, exact);
  if (!exact && path.back() != '/') {
    // "/static" when only "/static/" is registered: send the client to the subtree.
    auto withSlash = segs;
    withSlash.emplace_back();
    bool exact2 = false;
    if (find(withSlash, exact2) && exact2) {
      m.kind = Match::Redirect;
      m.location = locationOf(path) + "/";
      return m;
    }
  }
  if (!r) return m;

  m.kind = Match::Route;
  m.handler = &r->handler;
  m.pattern = r->pattern;
  for (std::size_t i = 0; i < r->segs.size(); ++i)
    if (r->segs[i].kind == Route::Wildcard) m.params.emplace_back(r->segs[i].text, segs[i]);
  return m;
}

asio::awaitable<void> Router::serve(Request& req, Response& res) const {
  if (req.path.empty() ? req.target == "*" : req.path.front() != '/') {
    // "OPTIONS *" and the like name no resource here.
    res.status = 400;
    res.close = true;
    co_return;
  }
  Match m = match(req.method, req.path);
  req.route = m.kind == Match::Redirect ? std::string("redirect") : m.pattern;
  if (m.kind == Match::Redirect) {
    std::string location = m.location;
    if (!req.query.empty()) {
      location += '?';
      location += req.query;
    }
    res.status = 301;
    res.headers.set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.headers.set("Content-Type", "text/html; charset=utf-8");
      if (req.method == "GET") {
        res.body = "<a href=\"";
        appendHtmlEscaped(res.body, location);
        res.body += "\">Moved Permanently</a>.\n\n";
      }
    }
    co_return;
  }
  if (m.kind == Match::None) {
    res.status = 404;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.body = "404 page not found\n";
    co_return;
  }
  req.params = std::move(m.params);
  co_await (*m.handler)(req, res);
}

std::string cleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p.front() != '/') {
    in = "/";
    in += p;
  } else {
    in = std::string(p);
  }
  bool trailing = in.back() == '/';

  // Lexical resolution of ".", ".." and repeated slashes.
  std::vector<std::string_view> out;
  std::string_view rest = in;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string res;
  res.reserve(in.size());
  for (auto s : out) {
    res += '/';
    res += s;
  }
  if (res.empty()) return "/";
  // As for a directory: "/a/." and "/a/.." end without a slash, "/a/" keeps it.
  std::string_view tail = std::string_view(in).substr(in.find_last_of('/') + 1);
  if (trailing && tail.empty()) res += '/';
  return res;
}

}  // namespace http

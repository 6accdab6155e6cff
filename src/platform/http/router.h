// Method-and-path route table. Rules: a non-canonical path (repeated slashes,
// "." or ".." segments) is redirected 301 to its cleaned form, query kept;
// GET patterns also answer HEAD; "{$}" matches the end of the path; "{name}"
// matches one non-empty segment (read unescaped with Request::param); a
// pattern ending in "/" matches its whole subtree, and the same path without
// the slash is redirected 301 to it; the most specific pattern wins; the
// pattern "/" catches every method and path that nothing else matches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace http {

class Router {
 public:
  // `pattern` is "[METHOD ]PATH", e.g. "GET /api/artifacts/{id}" or "/".
  void handle(std::string_view pattern, Handler h);

  // Answers the request: a redirect, the matching handler, or the catch-all.
  asio::awaitable<void> serve(Request& req, Response& res) const;

  // The decision for a method and (still encoded) path, for tests and serve().
  struct Match {
    enum Kind { Route, Redirect, None } kind = None;
    const Handler* handler = nullptr;
    std::string pattern;   // the pattern that matched (Route)
    std::string location;  // Redirect target (path, without query; backslashes escaped as %5C)
    std::vector<std::pair<std::string, std::string>> params;
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
};

// Lexical cleaning of a rooted URL path: runs of "/" become one, "." and ".."
// segments are resolved, a trailing slash is kept.
std::string cleanURLPath(std::string_view path);

}  // namespace http

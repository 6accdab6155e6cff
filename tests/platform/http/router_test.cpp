/*
 * Checks which route, redirect or nothing the router picks for a method and a path, and how paths
 * are normalised beforehand. One router is filled with a realistic set of patterns and then asked
 * about a table of requests; no handler is called here, because a match reports its pattern,
 * parameters or redirect target as data. A second, smaller router has no catch-all, which shows
 * the outcome that "/" hides in the first. The path cleaning that lies behind the redirects has a
 * table of its own.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace {

// Gives the router something to store. The lambda needs its co_return to be a coroutine and so to
// return an awaitable.
http::Handler noop() {
  return [](http::Request&, http::Response&) -> http::asio::awaitable<void> { co_return; };
}

// "GET /{$}" matches the bare root only, while the final "/" takes whatever no other pattern
// wants, so a wrong method shows up as a match on "/". "GET /api/artifacts/latest" is registered
// after the {id} pattern that also fits it, so the table proves that precedence does not come from
// the order of registration.
http::Router appRoutes() {
  http::Router r;
  for (const char* p : {"GET /healthz", "GET /{$}", "GET /login", "GET /signup", "GET /artifacts/{id}", "GET /admin",
                        "GET /static/", "POST /api/login", "POST /api/logout", "GET /api/me", "GET /api/artifacts",
                        "POST /api/artifacts", "GET /api/artifacts/{id}", "PATCH /api/artifacts/{id}",
                        "DELETE /api/artifacts/{id}", "POST /api/artifacts/{id}/files",
                        "DELETE /api/artifacts/{id}/files", "DELETE /api/admin/signup-links/{token}",
                        "GET /api/artifacts/latest", "/"})
    r.handle(p, noop());
  return r;
}

// Exactly one of pattern and location is set in each row; a non-null location selects the redirect
// checks.
struct Case {
  const char* method;
  const char* path;
  const char* pattern;   // expected route, or nullptr
  const char* location;  // expected redirect, or nullptr
  // Values are expected decoded. Splitting comes before decoding, so "a%2Fb" stays one segment and
  // yields "a/b".
  std::vector<std::pair<std::string, std::string>> params = {};
};

// GET patterns answer HEAD too. The redirect to a subtree's trailing slash depends on the method:
// GET /static goes to "/static/", but POST /static falls to "/" since only GET has that subtree.
// Cleaning, in contrast, redirects for any method tried here, even where just the catch-all would
// match, as with PUT "/nothing//here".
TEST(Router, Matching) {
  const auto router = appRoutes();
  const Case cases[] = {
      {"GET", "/healthz", "GET /healthz", nullptr},
      {"HEAD", "/healthz", "GET /healthz", nullptr},
      {"POST", "/healthz", "/", nullptr},
      {"GET", "/", "GET /{$}", nullptr},
      {"HEAD", "/", "GET /{$}", nullptr},
      {"POST", "/", "/", nullptr},
      {"GET", "/index.html", "/", nullptr},
      {"GET", "/login/", "/", nullptr},
      {"GET", "/api/artifacts/", "/", nullptr},
      {"PUT", "/api/artifacts", "/", nullptr},
      {"GET", "/api/logout", "/", nullptr},
      {"GET", "/api/login", "/", nullptr},
      {"GET", "/static", nullptr, "/static/"},
      {"HEAD", "/static", nullptr, "/static/"},
      {"POST", "/static", "/", nullptr},
      {"GET", "/static/", "GET /static/", nullptr},
      {"GET", "/static/app.js", "GET /static/", nullptr},
      {"GET", "/static/a/b/c.css", "GET /static/", nullptr},
      {"POST", "/static/app.js", "/", nullptr},
      {"GET", "/api/artifacts/abc", "GET /api/artifacts/{id}", nullptr, {{"id", "abc"}}},
      {"HEAD", "/api/artifacts/abc", "GET /api/artifacts/{id}", nullptr, {{"id", "abc"}}},
      {"PATCH", "/api/artifacts/abc", "PATCH /api/artifacts/{id}", nullptr, {{"id", "abc"}}},
      {"DELETE", "/api/artifacts/abc", "DELETE /api/artifacts/{id}", nullptr, {{"id", "abc"}}},
      {"PUT", "/api/artifacts/abc", "/", nullptr},
      // A literal segment beats a wildcard in the same position.
      {"GET", "/api/artifacts/latest", "GET /api/artifacts/latest", nullptr},
      {"POST", "/api/artifacts/x%20y/files", "POST /api/artifacts/{id}/files", nullptr, {{"id", "x y"}}},
      {"POST", "/api/artifacts/a%2Fb/files", "POST /api/artifacts/{id}/files", nullptr, {{"id", "a/b"}}},
      {"DELETE", "/api/artifacts/abc/files", "DELETE /api/artifacts/{id}/files", nullptr, {{"id", "abc"}}},
      {"GET", "/api/artifacts/abc/files", "/", nullptr},
      {"DELETE", "/api/admin/signup-links/t0k", "DELETE /api/admin/signup-links/{token}", nullptr, {{"token", "t0k"}}},
      {"DELETE", "/api/admin/signup-links/", "/", nullptr},
      // Escaped literals match their unescaped form.
      {"GET", "/api/%6De", "GET /api/me", nullptr},
      {"GET", "/artifacts/1", "GET /artifacts/{id}", nullptr, {{"id", "1"}}},
      {"GET", "/artifacts/", "/", nullptr},
      // Non-canonical paths are redirected before matching.
      {"GET", "//api/me", nullptr, "/api/me"},
      {"GET", "/api//me", nullptr, "/api/me"},
      {"POST", "/api//login", nullptr, "/api/login"},
      {"GET", "/api/./me", nullptr, "/api/me"},
      {"GET", "/api/x/../me", nullptr, "/api/me"},
      {"GET", "/..", nullptr, "/"},
      {"GET", "/static/../login/", nullptr, "/login/"},
      {"PUT", "/nothing//here", nullptr, "/nothing/here"},
      {"GET", "/api/me/.", nullptr, "/api/me"},
      {"GET", "/login/./", nullptr, "/login/"},
      {"GET", "/login//", nullptr, "/login/"},
      // The cleaned path's own subtree redirect is taken at once.
      {"GET", "//static", nullptr, "/static/"},
      // A backslash is escaped in the target: "/\evil.com" would lead a browser off the site.
      {"GET", "/./\\evil.com", nullptr, "/%5Cevil.com"},
      {"GET", "//\\/evil.com", nullptr, "/%5C/evil.com"},
      {"GET", "/a/../\\\\evil.com/x", nullptr, "/%5C%5Cevil.com/x"},
      {"GET", "/./a\\b", nullptr, "/a%5Cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = router.match(c.method, c.path);
    if (c.location) {
      EXPECT_EQ(m.kind, http::Router::Match::Redirect);
      EXPECT_EQ(m.location, c.location);
    } else {
      // Stops the test on a wrong kind, since pattern and params mean something only for a route.
      ASSERT_EQ(m.kind, http::Router::Match::Route);
      EXPECT_EQ(m.pattern, c.pattern);
      EXPECT_EQ(m.params, c.params);
    }
  }
}

// Without "/", both an unknown path and a known path with the wrong method give None; the router
// does not tell the two apart.
TEST(Router, NoCatchAllLeavesNone) {
  http::Router r;
  r.handle("GET /a", noop());
  EXPECT_EQ(r.match("GET", "/b").kind, http::Router::Match::None);
  EXPECT_EQ(r.match("POST", "/a").kind, http::Router::Match::None);
  // A method-less pattern answers every method.
  r.handle("/b/", noop());
  EXPECT_EQ(r.match("PUT", "/b/c").pattern, "/b/");
  // A pattern without a method also redirects for every method, so PUT gets the trailing slash
  // just as GET does.
  EXPECT_EQ(r.match("PUT", "/b").location, "/b/");
}

// Dot segments are resolved and slashes merged, and ".." at the root stays at the root. A trailing
// slash survives, but a final "." does not leave one: "/a/." becomes "/a" and "/a/./" becomes
// "/a/". Escapes are not decoded, so in "/a%2F.." the last segment is not "..", and "..." is an
// ordinary name.
TEST(CleanURLPath, Table) {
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

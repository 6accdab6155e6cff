// The application's own route table: what each method and path reaches,
// and that every route but the public ones refuses a request without a user.
#include "app/routes.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/router.h"

namespace {

namespace asio = boost::asio;

// The modules over a context without a database: building the table and
// refusing a request without credentials ask it nothing.
struct AppModules {
  // This body runs after the members below are built, so context and modules are constructed while
  // cfg still holds its default values.
  AppModules() {
    cfg.BaseDomain = "quorvel.test";
    cfg.PublicScheme = "http";
    cfg.Port = "8080";
  }
  // The order of these three members matters: context is built from cfg and modules from context,
  // and they are destroyed in the reverse order.
  foundation::Config cfg;
  foundation::Context context{cfg, nullptr};
  app::Modules modules{context};
};

// Registers the routes in table order and moves each handler out of the table it asked for. The
// tests that need the handlers themselves ask for a table of their own.
http::Router routerOf(app::Modules& m) {
  http::Router r;
  for (auto& route : app::routeTable(m)) r.handle(route.Pattern, std::move(route.Handler));
  return r;
}

// Each row sets either pattern or location and leaves the other null; a location that is set makes
// the row a redirect case.
struct Case {
  const char* method;
  const char* path;
  const char* pattern;   // expected route, or nullptr
  const char* location;  // expected redirect, or nullptr
  // Values are expected in unescaped form and in the order they appear in the path, as in id
  // before n. Rows without parameters leave this out and so expect none.
  std::vector<std::pair<std::string, std::string>> params = {};
};

// Asks the router only for its decision and runs no handler. A known path with a method it does
// not serve falls through to "/", as with PUT on /api/artifacts, while HEAD is served by the GET
// route. "/{$}" takes the root alone, so "/index.html" also ends at "/".
TEST(RouteTable, Matching) {
  AppModules app;
  const auto router = routerOf(app.modules);
  // An escaped slash does not split a segment: "/api/artifacts/a%2Fb/files" still has one segment
  // for {id}, whose value is then "a/b". Unescaping the whole path before matching would make two
  // segments of it and miss the route.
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
      {"POST", "/api/artifacts/x%20y/files", "POST /api/artifacts/{id}/files", nullptr, {{"id", "x y"}}},
      {"POST", "/api/artifacts/a%2Fb/files", "POST /api/artifacts/{id}/files", nullptr, {{"id", "a/b"}}},
      {"DELETE", "/api/artifacts/abc/files", "DELETE /api/artifacts/{id}/files", nullptr, {{"id", "abc"}}},
      {"GET", "/api/artifacts/abc/files", "/", nullptr},
      {"DELETE", "/api/admin/signup-links/t0k", "DELETE /api/admin/signup-links/{token}", nullptr, {{"token", "t0k"}}},
      {"DELETE", "/api/admin/signup-links/", "/", nullptr},
      {"GET", "/readyz", "GET /readyz", nullptr},
      {"GET", "/tokens", "GET /tokens", nullptr},
      {"POST", "/api/signup", "POST /api/signup", nullptr},
      {"GET", "/api/admin/signup-links", "GET /api/admin/signup-links", nullptr},
      {"POST", "/api/admin/signup-links", "POST /api/admin/signup-links", nullptr},
      {"GET", "/api/tokens", "GET /api/tokens", nullptr},
      {"POST", "/api/tokens", "POST /api/tokens", nullptr},
      {"DELETE", "/api/tokens/7", "DELETE /api/tokens/{id}", nullptr, {{"id", "7"}}},
      {"PATCH", "/api/tokens/7", "/", nullptr},
      {"GET", "/api/quota", "GET /api/quota", nullptr},
      {"GET", "/api/artifacts/abc/manifest", "GET /api/artifacts/{id}/manifest", nullptr, {{"id", "abc"}}},
      {"POST", "/api/artifacts/abc/deploy", "POST /api/artifacts/{id}/deploy", nullptr, {{"id", "abc"}}},
      {"POST", "/api/deploy", "POST /api/deploy", nullptr},
      {"GET", "/api/deploy", "/", nullptr},
      {"GET", "/api/artifacts/abc/versions", "GET /api/artifacts/{id}/versions", nullptr, {{"id", "abc"}}},
      {"POST",
       "/api/artifacts/abc/versions/3/restore",
       "POST /api/artifacts/{id}/versions/{n}/restore",
       nullptr,
       {{"id", "abc"}, {"n", "3"}}},
      {"GET", "/api/artifacts/abc/versions/3/restore", "/", nullptr},
      {"DELETE", "/api/artifacts/abc/versions/3", "DELETE /api/artifacts/{id}/versions/{n}", nullptr,
       {{"id", "abc"}, {"n", "3"}}},
      {"GET", "/api/artifacts/abc/versions/3", "/", nullptr},
      {"GET", "/api/artifacts/abc/aliases", "GET /api/artifacts/{id}/aliases", nullptr, {{"id", "abc"}}},
      {"PUT", "/api/artifacts/abc/aliases/pr-1", "PUT /api/artifacts/{id}/aliases/{name}", nullptr,
       {{"id", "abc"}, {"name", "pr-1"}}},
      {"DELETE", "/api/artifacts/abc/aliases/pr-1", "DELETE /api/artifacts/{id}/aliases/{name}", nullptr,
       {{"id", "abc"}, {"name", "pr-1"}}},
      {"POST", "/api/artifacts/abc/aliases/pr-1", "/", nullptr},
      {"GET", "/api/usage", "GET /api/usage", nullptr},
      {"GET", "/api/artifacts/abc/settings", "GET /api/artifacts/{id}/settings", nullptr, {{"id", "abc"}}},
      {"PUT", "/api/artifacts/abc/settings", "PUT /api/artifacts/{id}/settings", nullptr, {{"id", "abc"}}},
      {"PATCH", "/api/artifacts/abc/settings", "/", nullptr},
      {"GET", "/api/openapi.json", "GET /api/openapi.json", nullptr},
      {"HEAD", "/api/openapi.json", "GET /api/openapi.json", nullptr},
      {"POST", "/api/openapi.json", "/", nullptr},
      {"GET", "/docs/api", "GET /docs/api", nullptr},
      {"GET", "/docs/api/", "/", nullptr},
      {"GET", "/docs", "/", nullptr},
      {"GET", "/api", "/", nullptr},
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
    // Redirect rows are checked for their target only, since no route has been chosen at that
    // point.
    if (c.location) {
      EXPECT_EQ(m.kind, http::Router::Match::Redirect);
      EXPECT_EQ(m.location, c.location);
    } else {
      // Stops the whole test when the kind is wrong, because pattern and params say something only
      // about a matched route.
      ASSERT_EQ(m.kind, http::Router::Match::Route);
      EXPECT_EQ(m.pattern, c.pattern);
      EXPECT_EQ(m.params, c.params);
    }
  }
}

// Looks at the table itself, before any router is built from it, so a repeated pattern is reported
// by name here.
TEST(RouteTable, EachPatternOnceAndCatchAllLast) {
  AppModules app;
  const auto table = app::routeTable(app.modules);
  // back() on an empty table would be undefined, so the test must stop here in that case.
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table.back().Pattern, "/");
  std::set<std::string> seen;
  for (const auto& route : table) {
    SCOPED_TRACE(route.Pattern);
    // insert() reports false in second when the pattern is already in the set, which is how a
    // repeated one shows up.
    EXPECT_TRUE(seen.insert(route.Pattern).second);
    EXPECT_TRUE(static_cast<bool>(route.Handler));
  }
}

// Takes the handler by reference, so the route it belongs to must outlive the coroutine. In the
// loop below io.run() finishes the work before the next route is taken.
asio::awaitable<void> call(const http::Handler& h, http::Request& req, http::Response& res) { co_await h(req, res); }

// Every route outside this list needs a signed-in user: without a cookie or
// a token, API routes answer 401 and pages send the visitor to the login page.
TEST(RouteTable, OnlyPublicRoutesServeWithoutAUser) {
  // Compared with the whole pattern, method included. A new route that is to serve visitors
  // without a user must be added here, or the loop below expects a refusal from it.
  const std::set<std::string> kPublic = {
      "GET /healthz",    "GET /readyz",      "GET /login",       "GET /signup", "GET /static/",
      "POST /api/login", "POST /api/logout", "POST /api/signup", "GET /api/openapi.json", "GET /docs/api", "/",
      "GET /view",  // answers the signed-out visitor itself: to /login with ?next=
      // The front server's question before it obtains a certificate.
      "GET /tls/allowed",
  };
  AppModules app;
  asio::io_context io;
  // Counts the routes really checked, for the test after the loop.
  std::size_t guarded = 0;
  for (const auto& route : app::routeTable(app.modules)) {
    if (kPublic.contains(route.Pattern)) continue;
    SCOPED_TRACE(route.Pattern);
    ++guarded;
    // The path with each {param} filled in.
    const auto space = route.Pattern.find(' ');
    // Pattern is "METHOD /path": "GET /tokens" gives the method "GET" and the path "/tokens".
    std::string path = route.Pattern.substr(space + 1);
    // Each turn replaces the first remaining brace group, and the replacement has no brace, so the
    // loop ends. "/api/artifacts/{id}/versions/{n}" becomes "/api/artifacts/x/versions/{n}" and
    // then "/api/artifacts/x/versions/x". "{$}" only marks the end of the path and is dropped, so
    // "/{$}" becomes "/".
    for (std::size_t open; (open = path.find('{')) != std::string::npos;)
      path.replace(open, path.find('}', open) - open + 1, path.compare(open, 3, "{$}") == 0 ? "" : "x");
    http::Request req;
    req.method = route.Pattern.substr(0, space);
    req.path = path;
    http::Response res;
    // The handler is called directly, not through the router, so the request carries no path
    // values, and the context has no database. The refusal must therefore come before the handler
    // uses either of them.
    asio::co_spawn(io, call(route.Handler, req, res), asio::detached);
    // Clears the stopped state the previous route's run() left behind; without it, later
    // coroutines would not start and their responses would stay unfilled.
    io.restart();
    io.run();
    // The filled-in path tells which refusal to expect: "/api/artifacts/x" must answer 401 with
    // the JSON error, "/artifacts/x" must redirect to the login page.
    if (path.starts_with("/api/")) {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, "{\"error\":\"authentication required\"}\n");
    } else {
      EXPECT_EQ(res.status, 303);
      EXPECT_EQ(res.headers.get("Location"), "/login");
    }
  }
  // Keeps the test from passing on nothing: if the table shrank or the public list swallowed most
  // of it, the loop would check few routes or none and still succeed.
  EXPECT_GT(guarded, 20u);
}

}  // namespace

/*
 * Fixes which requests count as cross-origin and what a refusal looks like. The first two tests
 * run tables of method, fetch metadata, Origin and Host through crossOriginAllowed, once for an
 * https app on the default port and once for an http app on port 8080. The last one checks that
 * refuseCrossOrigin answers in the form the requested path calls for.
 */
#include "accounts/cross_origin.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// The app's public origin. Several rows pair it with an unrelated Host, as happens when a proxy
// forwards under an internal name, to show that a match with this value is enough without a
// matching Host.
constexpr std::string_view kApp = "https://quorvel.example";

TEST(CrossOrigin, Decisions) {
  using O = std::optional<std::string_view>;
  // `site` and `origin` are optional so that a row can tell an absent header ({}) from an empty
  // one (""); the table expects both to be treated alike.
  struct Case {
    const char* name;
    std::string_view method;
    O site, origin;
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {"no browser headers", "POST", {}, {}, "quorvel.example", true},
      {"safe methods always pass", "GET", "cross-site", "https://evil.example", "quorvel.example", true},
      {"HEAD", "HEAD", "cross-site", {}, "quorvel.example", true},
      {"OPTIONS", "OPTIONS", "same-site", {}, "quorvel.example", true},
      {"same-origin fetch", "POST", "same-origin", "https://quorvel.example", "quorvel.example", true},
      {"user-typed", "DELETE", "none", {}, "quorvel.example", true},
      {"artifact page posting a form", "POST", "same-site", "https://0a1b.quorvel.example", "quorvel.example", false},
      {"other site", "PATCH", "cross-site", "https://evil.example", "quorvel.example", false},
      {"fetch metadata wins over a matching Origin", "POST", "same-site", "https://quorvel.example",
       "quorvel.example", false},
      {"unknown fetch metadata", "PUT", "weird", {}, "quorvel.example", false},
      {"empty fetch metadata falls back to Origin", "POST", "", "https://evil.example", "quorvel.example", false},
      // Older browsers: Origin only.
      {"app origin", "POST", {}, "https://quorvel.example", "internal:8080", true},
      {"app origin, other case", "POST", {}, "HTTPS://Quorvel.Example", "internal:8080", true},
      {"own host under the app's scheme", "POST", {}, "https://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"own host over https", "DELETE", {}, "https://quorvel.example", "quorvel.example", true},
      // Scheme, host and port all count; a missing port is the scheme's default.
      {"own host under another scheme", "POST", {}, "http://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"app host over http", "POST", {}, "http://quorvel.example", "quorvel.example", false},
      {"default port written out", "POST", {}, "https://quorvel.example:443", "quorvel.example", true},
      {"Host with the default port", "POST", {}, "https://quorvel.example", "quorvel.example:443", true},
      {"Host with another port", "POST", {}, "https://10.0.0.5", "10.0.0.5:8443", false},
      {"Host with the same port", "POST", {}, "https://10.0.0.5:8443", "10.0.0.5:8443", true},
      {"own IPv6 host", "POST", {}, "https://[::1]:8443", "[::1]:8443", true},
      {"IPv6 host, other port", "POST", {}, "https://[::1]:8444", "[::1]:8443", false},
      {"malformed port", "POST", {}, "https://quorvel.example:44x", "quorvel.example", false},
      {"sibling host", "POST", {}, "https://0a1b.quorvel.example", "quorvel.example", false},
      {"same host, other port", "POST", {}, "http://quorvel.example:9999", "quorvel.example", false},
      {"opaque origin", "POST", {}, "null", "quorvel.example", false},
      {"app origin with a path is not an origin", "POST", {}, "https://quorvel.example/", "x", false},
      {"origin prefix of the app", "POST", {}, "https://quorvel.exampl", "x", false},
      {"no Host header", "POST", {}, "http://", "", false},
      {"empty Origin", "POST", {}, "", "quorvel.example", true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    accounts::RequestOrigin r{c.method, c.site, c.origin, c.host};
    EXPECT_EQ(accounts::crossOriginAllowed(r, kApp), c.allowed);
  }
}

TEST(CrossOrigin, AppOriginWithAPort) {
  // Here the app's scheme is http, so the default port is 80 and the app's own port has to be
  // spelled out in an Origin.
  constexpr std::string_view kLocal = "http://localhost:8080";
  struct Case {
    std::string_view origin, host;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:8080", "internal", true},
      {"http://LOCALHOST:8080", "internal", true},
      {"https://localhost:8080", "localhost:8080", false},
      {"http://localhost:8081", "internal", false},
      {"http://localhost", "internal", false},
      {"http://localhost", "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " to " + std::string(c.host));
    // Fetch metadata is left out and the method is an unsafe one, so the outcome rests on Origin
    // and Host.
    accounts::RequestOrigin r{"POST", std::nullopt, c.origin, c.host};
    EXPECT_EQ(accounts::crossOriginAllowed(r, kLocal), c.allowed);
  }
}

TEST(CrossOrigin, RefusalForm) {
  http::Request api;
  api.path = "/api/artifacts";
  http::Response res;
  accounts::refuseCrossOrigin(api, res);
  EXPECT_EQ(res.status, 403);
  // API clients get a JSON object and other paths plain text; both bodies end in a newline, which
  // is part of the exact match.
  EXPECT_EQ(res.body, "{\"error\":\"cross-origin request refused\"}\n");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");

  http::Request page;
  page.path = "/login";
  http::Response plain;
  accounts::refuseCrossOrigin(page, plain);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "cross-origin request refused\n");
  EXPECT_EQ(plain.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // The router unescapes the path before matching: this is the API too.
  http::Request escaped;
  // %61 is the letter a, so the path decodes to /api/artifacts; comparing the raw path would give
  // an API client the plain text form.
  escaped.path = "/%61pi/artifacts";
  http::Response json;
  accounts::refuseCrossOrigin(escaped, json);
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace

#include "accounts/cross_origin.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kApp = "https://quorvel.example";

TEST(CrossOrigin, Decisions) {
  using O = std::optional<std::string_view>;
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
      {"own host over http", "POST", {}, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"own host over https", "DELETE", {}, "https://quorvel.example", "quorvel.example", true},
      {"sibling host", "POST", {}, "https://0a1b.quorvel.example", "quorvel.example", false},
      {"same host, other port", "POST", {}, "http://quorvel.example:9999", "quorvel.example", false},
      {"opaque origin", "POST", {}, "null", "quorvel.example", false},
      {"app origin with a path is not an origin", "POST", {}, "https://quorvel.example/", "x", false},
      {"origin prefix of the app", "POST", {}, "https://quorvel.exampl", "x", false},
      {"no Host header", "POST", {}, "http://", "", false},
      {"empty Origin", "POST", {}, "", "quorvel.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts::RequestOrigin r{c.method, c.site, c.origin, c.host};
    EXPECT_EQ(accounts::crossOriginAllowed(r, kApp), c.allowed);
  }
}

TEST(CrossOrigin, RefusalForm) {
  http::Request api;
  api.path = "/api/artifacts";
  http::Response res;
  accounts::refuseCrossOrigin(api, res);
  EXPECT_EQ(res.status, 403);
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
  escaped.path = "/%61pi/artifacts";
  http::Response json;
  accounts::refuseCrossOrigin(escaped, json);
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace

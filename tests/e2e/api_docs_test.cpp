// The API description the service serves: the document as JSON at
// /api/openapi.json (the contract test compares it with docs/openapi.yaml)
// and its reference page at /docs/api, both the same for everyone and
// neither loading anything from elsewhere.
#include <regex>
#include <string>

#include <boost/json.hpp>

#include "harness.h"

namespace {

class ApiDocs : public e2e::ServiceSuite<ApiDocs> {};

TEST_F(ApiDocs, TheDescriptionIsServedAsJsonWithoutSigningIn) {
  auto c = svc().client();
  auto r = c.get("/api/openapi.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const auto doc = boost::json::parse(r.body).as_object();
  EXPECT_EQ(doc.at("openapi").as_string(), "3.1.0");
  // Every path of the API is under /api/, this one included.
  ASSERT_TRUE(doc.at("paths").as_object().contains("/api/openapi.json"));
  for (const auto& [path, item] : doc.at("paths").as_object()) EXPECT_TRUE(path.starts_with("/api/")) << path;
  const auto& schemes = doc.at("components").at("securitySchemes").as_object();
  EXPECT_TRUE(schemes.contains("sessionCookie"));
  EXPECT_TRUE(schemes.contains("bearerToken"));

  auto head = c.head("/api/openapi.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(ApiDocs, TheReferencePageLoadsNothingFromElsewhere) {
  auto c = svc().client();
  auto r = c.get("/docs/api");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>"), std::string::npos);
  // No script, style sheet, font or frame is fetched from another origin.
  const std::regex external(R"((src|href)\s*=\s*["']?(https?:)?//)", std::regex::icase);
  std::smatch m;
  const std::string head = r.body.substr(0, r.body.find("</head>"));
  EXPECT_FALSE(std::regex_search(head, m, external)) << m.str();
  // The generator's bundle is inlined, not loaded.
  EXPECT_EQ(head.find("modulepreload"), std::string::npos);
  EXPECT_NE(r.body.find("<script>"), std::string::npos);
  // What the page itself names from elsewhere (its maker's logo) the browser is told not to fetch.
  const auto policy = r.header("Content-Security-Policy").value_or("");
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("img-src 'self' data: blob:;"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
}

TEST_F(ApiDocs, OtherMethodsAndPathsNearThemReachTheCatchAll) {
  auto c = svc().client();
  for (const auto& [method, path] : {std::pair{"POST", "/api/openapi.json"}, {"DELETE", "/api/openapi.json"},
                                     {"GET", "/api"}, {"GET", "/docs"}, {"GET", "/docs/api/"},
                                     {"POST", "/docs/api"}, {"GET", "/api/openapi.yaml"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto r = c.request(method, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found\n");
  }
}

}  // namespace

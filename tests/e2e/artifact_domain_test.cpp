// ARTIFACT_DOMAIN: where artifacts are published and which hosts serve them,
// with the setting and without it.
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "harness.h"

namespace {

namespace json = boost::json;

struct Published {
  std::string id, url, fileURL;
};

// An artifact with one file, "index.html", uploaded as a raw body.
Published publish(e2e::Client& c) {
  auto r = c.request("POST", "/api/artifacts", {{"X-File-Path", "index.html"}}, "<p>hello</p>");
  EXPECT_EQ(r.status, 201) << r.body;
  const auto a = json::parse(r.body).at("artifact").as_object();
  Published p;
  p.id = std::string(a.at("id").as_string());
  p.url = std::string(a.at("url").as_string());
  auto listed = json::parse(c.get("/api/artifacts/" + p.id).body);
  p.fileURL = std::string(listed.at("artifact").at("files").at(0).at("url").as_string());
  return p;
}

TEST(ArtifactDomain, SeparateDomainServesArtifactsAndNothingElse) {
  E2E_REQUIRE_ENV();
  e2e::ServiceOptions o;
  o.env["ARTIFACT_DOMAIN"] = "Content.Test";
  e2e::Service svc(o);
  auto c = svc.client();
  svc.signIn(c, "publisher");
  const auto p = publish(c);
  EXPECT_EQ(p.url, "http://" + p.id + ".content.test");
  EXPECT_EQ(p.fileURL, "http://" + p.id + ".content.test/index.html");
  auto list = json::parse(c.get("/api/artifacts").body);
  EXPECT_EQ(list.at("artifacts").at(0).at("url").as_string(), p.url);

  auto served = svc.client(p.id + ".content.test").get("/");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "<p>hello</p>");

  // The base domain's siblings, and the artifact domain's other names, serve nothing.
  for (const std::string host : {p.id + ".quorvel.test", std::string("api.quorvel.test"), std::string("content.test"),
                                 std::string("www.content.test"), "a." + p.id + ".content.test"}) {
    SCOPED_TRACE(host);
    auto r = svc.client(host).get("/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // The application stays where it was.
  EXPECT_EQ(svc.client().get("/healthz").body, "ok");
  EXPECT_EQ(svc.client("www.quorvel.test").get("/healthz").body, "ok");
}

TEST(ArtifactDomain, UnsetKeepsArtifactsUnderTheBaseDomain) {
  E2E_REQUIRE_ENV();
  e2e::Service svc;
  auto c = svc.client();
  svc.signIn(c, "publisher");
  const auto p = publish(c);
  EXPECT_EQ(p.url, "http://" + p.id + ".quorvel.test");
  EXPECT_EQ(svc.client(p.id + ".quorvel.test").get("/").body, "<p>hello</p>");
  // Another domain's names are the application's, as any unknown host is.
  auto elsewhere = svc.client(p.id + ".content.test").get("/healthz");
  EXPECT_EQ(elsewhere.body, "ok");
}

}  // namespace

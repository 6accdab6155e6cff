// Artifact settings and what they change on the artifact host: the settings
// API, site mode (trailing slashes, clean URLs, 404.html, the single-page
// app fallback, `_redirects`, `_headers`, validators, precompressed files),
// folder listings, passwords and expiry. Files are written straight into
// DATA_DIR; settings go through the API.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::HttpResponse;

// Compared with the whole Content-Type value, so the charset and its spacing count too.
const std::string kHtml = "text/html; charset=utf-8";

// Runs one service and one signed-in owner for the whole suite. The tests stay apart because each
// makes artifacts of its own, and files, settings, passwords and expiry all belong to one
// artifact.
class Site : public e2e::ServiceSuite<Site> {
 protected:
  // Hides the base's static function of the same name, so it has to call that one itself, and
  // first: svc_ is set there. If svc_ is still null afterwards, api_ stays null and owner_ stays
  // 0.
  static void SetUpTestSuite() {
    ServiceSuite::SetUpTestSuite();
    if (!svc_) return;
    api_ = new e2e::Client(svc_->client());
    owner_ = svc_->signIn(*api_, "owner").id;
  }
  // The client goes before the service it talks to. After a set-up that returned early api_ is
  // null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
    ServiceSuite::TearDownTestSuite();
  }

  // An artifact of the signed-in owner with `files` on disk (and rows, so
  // that the API sees them); `settings` is PUT when not empty.
  static std::string makeArtifact(const std::vector<std::pair<std::string, std::string>>& files,
                                  const std::string& settings = "") {
    // The row is inserted directly, without the API. The database hands the id back as text, which
    // then serves as folder name, URL part and host label.
    const std::string id =
        svc_->sql()
            .value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'site') RETURNING id", {std::to_string(owner_)})
            .value();
    for (const auto& [rel, content] : files) write(id, rel, content);
    if (!settings.empty()) {
      // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
      // void. After a refused PUT the id is still returned and the test goes on.
      auto r = putSettings(id, settings);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    return id;
  }
  // Puts the content on disk and adds a row with its size, but no digest; a test that needs an
  // ETag sets sha256 itself. Writing the same path twice replaces the file, while the row keeps
  // its first size.
  static void write(const std::string& id, const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(svc_->dataDir()) / "artifacts" / id / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the row below makes it known.
    std::ofstream(p, std::ios::binary) << content;
    svc_->sql().exec(
        "INSERT INTO files(artifact_id, path, size) VALUES ($1, $2, $3) ON CONFLICT (artifact_id, path) DO NOTHING",
        {id, rel, std::to_string(content.size())});
  }
  // Takes the JSON as raw text so that tests can also send bodies of the wrong type or shape, and
  // leaves checking the status to the caller.
  static HttpResponse putSettings(const std::string& id, const std::string& json) {
    return api_->request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}}, json);
  }
  // An artifact is served on its own host, its id in front of the base domain. The client returned
  // is a new one, without the owner's session that api_ holds.
  static e2e::Client host(const std::string& id) { return svc_->client(id + "." + svc_->baseDomain()); }

  // Static, since gtest builds a new fixture object for each test, and a pointer, since the client
  // can only be made once the service runs.
  static inline e2e::Client* api_ = nullptr;
  static inline std::int64_t owner_ = 0;
};

// Throws when the body is not JSON or has no settings object, which gtest reports as a failure of
// the test. The result is returned by value because the parsed document ends with the statement.
boost::json::object settingsOf(const HttpResponse& r) {
  return boost::json::parse(r.body).as_object().at("settings").as_object();
}

// ---------------------------------------------------------------- settings API

TEST_F(Site, SettingsDefaultsAndPartialChanges) {
  // Made without settings, so no PUT has happened yet and the GET below must answer with defaults.
  // The body is compared as text, which also fixes the order of the keys and the final newline.
  const std::string id = makeArtifact({{"index.html", "hi"}});
  auto r = api_->get("/api/artifacts/" + id + "/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"settings":{"site":false,"spa":false,"listing":false,"has_password":false,"expires_at":null,)"
                    R"("access":"public","readers":[]}})"
                    "\n");

  r = putSettings(id, R"({"site": true, "password": "open sesame"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = settingsOf(r);
  EXPECT_TRUE(s.at("site").as_bool());
  EXPECT_TRUE(s.at("has_password").as_bool());
  EXPECT_EQ(r.body.find("sesame"), std::string::npos);  // write-only

  // A PUT keeps what it does not name; GET shows what PUT answered.
  r = putSettings(id, R"({"spa": true, "expires_at": "2200-01-02T03:04:05.5-01:30"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(api_->get("/api/artifacts/" + id + "/settings").body, r.body);
  s = settingsOf(r);
  EXPECT_TRUE(s.at("site").as_bool());
  EXPECT_TRUE(s.at("spa").as_bool());
  EXPECT_TRUE(s.at("has_password").as_bool());
  // 03:04:05.5 at offset -01:30 is 04:34:05.5 UTC, so the stored time is 7258204800 (2 January
  // 2200, midnight UTC) plus 16445 seconds, and floor drops the half second.
  EXPECT_EQ(svc_->sql().value("SELECT floor(extract(epoch FROM expires_at))::bigint FROM artifact_settings WHERE artifact_id = $1",
                              {id}),
            "7258221245");

  // For the password and the expiry null means remove, while a switch is turned off with false.
  // spa is not named and stays true from the PUT before.
  r = putSettings(id, R"({"password": null, "expires_at": null, "site": false})");
  s = settingsOf(r);
  EXPECT_FALSE(s.at("has_password").as_bool());
  EXPECT_TRUE(s.at("expires_at").is_null());
  EXPECT_TRUE(s.at("spa").as_bool());
}

TEST_F(Site, SettingsRefusals) {
  const std::string id = makeArtifact({});
  // The first body mixes known and unknown names, and the error lists just the unknown ones, in
  // their order. 73 bytes is the shortest password that is too long, and 30 February is well
  // formed but no real date.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"site": true, "colour": 1, "spa": true, "size": 2})", "unknown settings: colour, size"},
      {R"({"site": "yes"})", "site must be true or false"},
      {R"({"listing": null})", "listing must be true or false"},
      {R"({"password": ""})", "password must be null or 1-72 bytes"},
      {R"({"password": ")" + std::string(73, 'x') + "\"}", "password must be null or 1-72 bytes"},
      {R"({"expires_at": "tomorrow"})", "expires_at must be null or an RFC 3339 time"},
      {R"({"expires_at": "2027-02-30T00:00:00Z"})", "expires_at must be null or an RFC 3339 time"},
      {R"([true])", "invalid JSON body: settings must be an object"},
  };
  // One artifact takes all the refused bodies, so the row count after the loop covers every case.
  // The first body also holds valid settings, which must not be saved on their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = putSettings(id, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(boost::json::parse(r.body).as_object().at("error").as_string(), c.error);
  }
  // Nothing of a refused PUT was kept.
  EXPECT_EQ(svc_->sql().value("SELECT count(*) FROM artifact_settings WHERE artifact_id = $1", {id}), "0");

  // Another user's artifact is not found; without a user, 401.
  auto other = svc_->client();
  svc_->signIn(other, "stranger");
  // 404 rather than 403, so the answer does not tell a stranger that this id exists.
  EXPECT_EQ(other.get("/api/artifacts/" + id + "/settings").status, 404);
  EXPECT_EQ(other.request("PUT", "/api/artifacts/" + id + "/settings", {}, R"({"site":true})").status, 404);
  EXPECT_EQ(svc_->client().get("/api/artifacts/" + id + "/settings").status, 401);
}

// ---------------------------------------------------------------- site mode

TEST_F(Site, FoldersCleanURLsAndNotFound) {
  // gallery has an index page, docs/guide has a 404 page but no index, and docs itself has
  // neither, so a miss there has to look further up.
  const std::string id = makeArtifact({{"index.html", "root"},
                                       {"gallery/index.html", "gallery"},
                                       {"about.html", "about page"},
                                       {"404.html", "<p>root 404</p>"},
                                       {"docs/guide/404.html", "guide 404"},
                                       {"docs/guide/a.txt", "a"},
                                       {"bare/x.txt", "x"}},
                                      R"({"site": true})");
  auto c = host(id);
  // The nearest 404.html wins: /docs/guide/deeper/missing finds none in deeper and takes the one
  // in docs/guide, while /docs/other climbs to the root. In a redirect to a folder the slash goes
  // before the query, as in /gallery/?x=1&y.
  struct Case {
    std::string target;
    int status;
    std::string body, location;
  } cases[] = {
      {"/gallery", 301, "", "/gallery/"},
      {"/gallery?x=1&y", 301, "", "/gallery/?x=1&y"},
      {"/gallery/", 200, "gallery", ""},
      {"/about", 200, "about page", ""},
      {"/about.html", 200, "about page", ""},
      {"/docs/guide/missing", 404, "guide 404", ""},
      {"/docs/guide/deeper/missing", 404, "guide 404", ""},
      {"/docs/guide/", 404, "guide 404", ""},  // a folder without index.html (no listing)
      {"/docs/other", 404, "<p>root 404</p>", ""},
      {"/nothing.js", 404, "<p>root 404</p>", ""},
      {"//evil.example/bare", 301, "", "/evil.example/bare/"},
  };
  // Makes the folder behind the last case exist, so that it gets a slash redirect. The two leading
  // slashes must come back as one: a browser reads a Location of //evil.example/bare/ as another
  // host, not as a path.
  write(id, "evil.example/bare/index.html", "");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.get(k.target);
    EXPECT_EQ(r.status, k.status);
    // A case with a location is judged by that header alone, and its empty body field is not
    // compared.
    if (!k.location.empty()) {
      EXPECT_EQ(r.header("Location"), k.location);
    } else {
      EXPECT_EQ(r.body, k.body);
    }
  }
  // The path is missing, so this is the root's 404.html, which has to be labelled as the HTML page
  // it is.
  auto page = c.get("/docs/x");
  EXPECT_EQ(page.header("Content-Type"), kHtml);

  // Without any 404.html: today's plain answer.
  const std::string plain = makeArtifact({{"index.html", "i"}}, R"({"site": true})");
  auto r = host(plain).get("/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(Site, SinglePageAppForHtmlRequestsOnly) {
  // With both files present 200.html is the shell. The artifact below has no 200.html and falls
  // back to index.html.
  const std::string withShell = makeArtifact({{"index.html", "index"}, {"200.html", "shell"}, {"app.js", "js"}},
                                             R"({"site": true, "spa": true})");
  const std::string indexOnly = makeArtifact({{"index.html", "index"}}, R"({"site": true, "spa": true})");
  struct Case {
    std::string accept;
    bool html;
  } cases[] = {
      {"text/html,application/xhtml+xml,*/*;q=0.8", true},
      {"TEXT/HTML", true},
      {"*/*", false},
      {"", false},
      {"text/html;q=0, */*", false},
      {"application/json", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("Accept: " + k.accept);
    e2e::HeaderList h;
    // The empty case sends no Accept header at all, rather than one with an empty value.
    if (!k.accept.empty()) h.push_back({"Accept", k.accept});
    auto a = host(withShell).get("/users/42/profile", h);
    EXPECT_EQ(a.status, k.html ? 200 : 404);
    if (k.html) {
      EXPECT_EQ(a.body, "shell");
    }
    // Either answer holds for its kind of Accept alone.
    EXPECT_EQ(a.header("Vary"), "Accept");
    auto b = host(indexOnly).get("/deep/link", h);
    EXPECT_EQ(b.status, k.html ? 200 : 404);
    if (k.html) {
      EXPECT_EQ(b.body, "index");
    }
    EXPECT_EQ(b.header("Vary"), "Accept");
  }
  // A missing script is never answered with the page, even from a browser.
  auto js = host(withShell).get("/static/missing.js", {{"Accept", "*/*"}});
  EXPECT_EQ(js.status, 404);
  // The file exists, so the answer is the same for whatever Accept is sent and needs no Vary.
  auto file = host(withShell).get("/app.js", {{"Accept", "text/html"}});
  EXPECT_EQ(file.body, "js");
  EXPECT_FALSE(file.has("Vary"));

  // A year-long cache rule over the assets: the page a browser got for a
  // missing script must not become that script, nor the 404 the page.
  const std::string cached =
      makeArtifact({{"index.html", "index"},
                    {"index.html.gz", "GZ"},
                    {"_headers", "/assets/*\n  Cache-Control: public, max-age=31536000, immutable\n"}},
                   R"({"site": true, "spa": true})");
  // The header rule goes by the requested path, not by the file that answers, so index.html is
  // sent here with the year-long cache time meant for assets. Vary is what keeps a cache from
  // giving it to a script request for the same URL.
  auto page = host(cached).get("/assets/app.js", {{"Accept", "text/html"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "index");
  EXPECT_EQ(page.header("Cache-Control"), "public, max-age=31536000, immutable");
  // index.html has a .gz sibling, so the page also varies by coding, although this answer went out
  // plain. The 404 below has no such file behind it and varies by Accept alone.
  EXPECT_EQ(page.header("Vary"), "Accept, Accept-Encoding");
  auto missing = host(cached).get("/assets/app.js", {{"Accept", "*/*"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Vary"), "Accept");
}

TEST_F(Site, RedirectRules) {
  // Each rule is a source, a target and an optional status, 301 when left out. A :name takes one
  // path segment and * takes the rest as :splat, so /blog/2024/hello becomes /posts/hello?y=2024.
  // Of two rules with the same source the earlier one wins, as /first shows.
  const std::string rules =
      "# comment line\n"
      "/old            /new             \n"
      "/found          /elsewhere       302\n"
      "/other          /elsewhere       303\n"
      "/temp           /elsewhere       307\n"
      "/perm           /elsewhere       308\n"
      "/ext            https://example.org/x\n"
      "/blog/:year/:slug  /posts/:slug?y=:year  301\n"
      "/files/*        /store/:splat    302\n"
      "/shadowed.txt   /elsewhere       302\n"
      "/forced.txt     /elsewhere       302!\n"
      "/app/*          /app/shell.html  200\n"
      "/gone/*         /gone.html       404\n"
      "/first          /one             302\n"
      "/first          /two             302\n"
      "/loop           /missing-target  200\n"
      "/:name/x        /named/:name     302\n";
  // shadowed.txt and forced.txt both exist on disk: a plain 302 gives way to the file, and the !
  // makes the rule win over it. There is no 404.html, so a miss shows the plain text answer.
  const std::string id = makeArtifact({{"_redirects", rules},
                                       {"shadowed.txt", "file wins"},
                                       {"forced.txt", "never seen"},
                                       {"app/shell.html", "app shell"},
                                       {"gone.html", "gone page"}},
                                      R"({"site": true})");
  auto c = host(id);
  // A trailing slash on the request does not matter, and its query is carried over to the target.
  // /blog/2024 is one segment short of its rule and matches nothing. Status 200 or 404 sends the
  // target's content without a redirect, and /loop names a target that does not exist, which ends
  // as a plain 404.
  struct Case {
    std::string target;
    int status;
    std::string expect;  // Location for redirects, body otherwise
  } cases[] = {
      {"/old", 301, "/new"},
      {"/old/", 301, "/new"},
      {"/old?q=1", 301, "/new?q=1"},
      {"/found", 302, "/elsewhere"},
      {"/other", 303, "/elsewhere"},
      {"/temp", 307, "/elsewhere"},
      {"/perm", 308, "/elsewhere"},
      {"/ext", 301, "https://example.org/x"},
      {"/blog/2024/hello", 301, "/posts/hello?y=2024"},
      {"/blog/2024", 404, "404 page not found\n"},
      {"/files/a/b%20c.pdf", 302, "/store/a/b%20c.pdf"},
      {"/files/%0d%0aX-Injected:%20yes", 302, "/store/%0D%0AX-Injected:%20yes"},
      {"/shadowed.txt", 200, "file wins"},
      {"/forced.txt", 302, "/elsewhere"},
      {"/app/some/route", 200, "app shell"},
      {"/gone/old/page", 404, "gone page"},
      {"/first", 302, "/one"},
      {"/loop", 404, "404 page not found\n"},
      {"/abc/x", 302, "/named/abc"},
      {"/_redirects", 404, "404 page not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.get(k.target);
    EXPECT_EQ(r.status, k.status);
    if (k.status >= 300 && k.status < 400) {
      EXPECT_EQ(r.header("Location"), k.expect);
    } else {
      EXPECT_EQ(r.body, k.expect);
    }
    // Guards the %0d%0a case: if the decoded line break went into Location as it is, the rest of
    // the path would turn into a header of its own. It has to be encoded again, as %0D%0A.
    EXPECT_FALSE(r.has("X-Injected"));
  }
}

TEST_F(Site, HeaderRules) {
  // Rules add up: /assets/app.css matches all three blocks and gets the headers of each. The
  // Set-Cookie and content-type lines are there to be ignored.
  const std::string headers =
      "/*\n"
      "  X-Frame-Options: DENY\n"
      "/assets/*\n"
      "  Cache-Control: public, max-age=31536000, immutable\n"
      "  Set-Cookie: a=b\n"
      "  content-type: text/evil\n"
      "  X-Asset: yes\n"
      "/assets/:name\n"
      "  X-Asset: again\n";
  const std::string id = makeArtifact(
      {{"_headers", headers}, {"index.html", "i"}, {"assets/app.css", "body{}"}}, R"({"site": true})");
  auto c = host(id);
  auto page = c.get("/");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  // No rule sets Cache-Control for the root page, so this is the default. For the stylesheet below
  // the rule's value takes its place.
  EXPECT_EQ(page.header("Cache-Control"), "public, max-age=0, must-revalidate");
  EXPECT_FALSE(page.has("X-Asset"));

  auto css = c.get("/assets/app.css");
  EXPECT_EQ(css.header("Cache-Control"), "public, max-age=31536000, immutable");
  // Still the type that goes with .css, not text/evil from the rule, whose name is written in
  // lower case.
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css.has("Set-Cookie"));
  // Two blocks set X-Asset, and both values are kept, in the order of the file.
  EXPECT_EQ(css.all("X-Asset"), (std::vector<std::string>{"yes", "again"}));
  EXPECT_EQ(css.header("X-Frame-Options"), "DENY");
  // Also on answers that found nothing.
  EXPECT_EQ(c.get("/assets/missing.css").header("X-Frame-Options"), "DENY");
  // The rules file configures the site and is not served as part of it.
  EXPECT_EQ(c.get("/_headers").status, 404);
}

// Site mode matches rules against paths of at most 8 KiB: a longer one is
// answered 414 before any rule or file is looked at. Files mode and the
// application host answer such a path as any other.
TEST_F(Site, PathsLongerThanRulesMatchAre414) {
  // Both rules match every path, so an answer that had gone through them would carry
  // X-Frame-Options, as the longest allowed path does further down.
  const std::string site = makeArtifact({{"_redirects", "/*  /missing/:splat  200!\n"},
                                         {"_headers", "/*\n  X-Frame-Options: DENY\n"},
                                         {"index.html", "i"}},
                                        R"({"site": true})");
  const std::string files = makeArtifact({{"index.html", "i"}});
  // The slash and 8191 letters make 8192 bytes, exactly 8 KiB and still allowed. One more letter
  // is the first length refused.
  const std::string longest = "/" + std::string(8191, 'a'), tooLong = longest + "a";
  const std::string huge = "/" + std::string(512 * 1024, 'a');  // within the 1 MiB request head

  auto c = host(site);
  for (const auto& target : {tooLong, huge, tooLong + "?q=1"}) {
    auto r = c.get(target);
    EXPECT_EQ(r.status, 414);
    EXPECT_EQ(r.body, "URI too long\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.has("X-Frame-Options"));  // no rule was matched
  }
  // Up to the limit, as before: no stored path is that long, so the root answers.
  auto kept = c.get(longest);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "i");
  EXPECT_EQ(kept.header("X-Frame-Options"), "DENY");

  auto f = host(files);
  for (const auto& target : {tooLong, huge}) {
    auto r = f.get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "i");
  }
  // Compared with the answer to a short unknown path, so the test shows that length makes no
  // difference here without fixing the text itself.
  auto app = api_->get(tooLong);
  EXPECT_EQ(app.status, 404);
  EXPECT_EQ(app.body, api_->get("/" + std::string(10, 'a')).body);
}

// A changed rules file is seen at once: deleting or adding a file through the
// API changes what the host query reads, so the cached rules are rebuilt.
TEST_F(Site, RulesFollowSingleFileChanges) {
  const std::string id = makeArtifact({{"index.html", "i"}}, R"({"site": true})");
  auto c = host(id);
  // Asked before the rules file exists, so that the service has already seen the artifact without
  // rules. If it held on to that state, the request after the upload would still be a 404.
  EXPECT_EQ(c.get("/go").status, 404);
  auto up = api_->post("/api/artifacts/" + id + "/files?path=_redirects", "/go /there 302\n");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(c.get("/go").header("Location"), "/there");
  auto del = api_->del("/api/artifacts/" + id + "/files?path=_redirects");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(c.get("/go").status, 404);
}

TEST_F(Site, ValidatorsAndPrecompressedFiles) {
  // The siblings are not really compressed. Their short, distinct texts show by the body alone
  // which file was sent.
  const std::string text(4096, 't');
  const std::string id = makeArtifact({{"app.js", text},
                                       {"app.js.br", "BROTLI-BYTES"},
                                       {"app.js.gz", "GZIP-BYTES"},
                                       {"plain.txt", "plain"},
                                       {"nohash.txt", "no digest"}},
                                      R"({"site": true})");
  // write() stores no digest, so it is set here. The values are made up and match no content; a
  // different letter for each file makes the ETag show whose digest it was built from.
  auto digest = [&](const std::string& path, const std::string& sha) {
    svc_->sql().exec("UPDATE files SET sha256 = $3 WHERE artifact_id = $1 AND path = $2", {id, path, sha});
  };
  digest("app.js", std::string(64, 'a'));
  digest("app.js.br", std::string(64, 'b'));
  digest("app.js.gz", std::string(64, 'c'));
  digest("plain.txt", std::string(64, 'd'));
  // The digests were set by SQL and not through the API, so the version is raised by hand as well.
  svc_->sql().exec("UPDATE artifacts SET version = version + 1 WHERE id = $1", {id});
  auto c = host(id);

  // With equal weights br is preferred, a higher q turns that round (0.8 for gzip beats 0.5 for
  // br), and q=0 rules a coding out. The tag is the digest of the file actually sent, plus a
  // suffix for its coding.
  struct Case {
    std::string acceptEncoding;
    std::string encoding, body, etag;
  } cases[] = {
      {"", "", text, "\"" + std::string(64, 'a') + "\""},
      {"gzip, deflate, br", "br", "BROTLI-BYTES", "\"" + std::string(64, 'b') + "-br\""},
      {"gzip", "gzip", "GZIP-BYTES", "\"" + std::string(64, 'c') + "-gzip\""},
      {"br;q=0, gzip", "gzip", "GZIP-BYTES", "\"" + std::string(64, 'c') + "-gzip\""},
      {"br;q=0.5, gzip;q=0.8", "gzip", "GZIP-BYTES", "\"" + std::string(64, 'c') + "-gzip\""},
      {"*", "br", "BROTLI-BYTES", "\"" + std::string(64, 'b') + "-br\""},
      {"*;q=0", "", text, "\"" + std::string(64, 'a') + "\""},
      {"br;q=0, gzip;q=0.000", "", text, "\"" + std::string(64, 'a') + "\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("Accept-Encoding: " + k.acceptEncoding);
    e2e::HeaderList h;
    if (!k.acceptEncoding.empty()) h.push_back({"Accept-Encoding", k.acceptEncoding});
    auto r = c.get("/app.js", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k.body);
    // The plain file must have no Content-Encoding, which value_or turns into the empty string of
    // its cases.
    EXPECT_EQ(r.header("Content-Encoding").value_or(""), k.encoding);
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    // Expected on the plain answer too: the siblings exist, so another Accept-Encoding would have
    // got other bytes.
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("ETag"), k.etag);
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=0, must-revalidate");
    // The tag revalidates exactly its own encoding.
    auto again = c.get("/app.js", [&] {
      // A copy of the first request's headers, so the coding is chosen again in the same way and
      // the tag is compared with the same file.
      auto h2 = h;
      h2.push_back({"If-None-Match", k.etag});
      return h2;
    }());
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("ETag"), k.etag);
  }
  // The tag of the plain file, sent by a client that would now get br, must not count as a match,
  // or the client would keep the wrong bytes for that coding.
  auto stale = c.get("/app.js", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"" + std::string(64, 'a') + "\""}});
  EXPECT_EQ(stale.status, 200);

  // Ranges are of the encoded bytes.
  auto part = c.get("/app.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "BROTLI");
  // 12 is the length of BROTLI-BYTES, not the 4096 of the plain file, and bytes 0 to 5 are its
  // first six.
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-5/12");

  // An error is sent as text, never marked with the file's coding.
  for (const char* range : {"bytes=100-", "bytes=x"}) {
    // The first range starts beyond the 12 encoded bytes and the second is malformed; both get
    // 416.
    SCOPED_TRACE(range);
    auto refused = c.get("/app.js", {{"Accept-Encoding", "br"}, {"Range", range}});
    EXPECT_EQ(refused.status, 416);
    EXPECT_FALSE(refused.has("Content-Encoding"));
    EXPECT_TRUE(refused.body.starts_with("invalid range")) << refused.body;
  }
  auto failed = c.get("/app.js", {{"Accept-Encoding", "br"}, {"If-Match", "\"other\""}});
  EXPECT_EQ(failed.status, 412);
  EXPECT_FALSE(failed.has("Content-Encoding"));

  // No sibling: no Vary. No digest: no ETag, the modification time remains.
  auto plain = c.get("/plain.txt", {{"Accept-Encoding", "br"}});
  EXPECT_FALSE(plain.has("Vary"));
  // A file sent as it is has its bare digest as the tag, without a suffix.
  EXPECT_EQ(plain.header("ETag"), "\"" + std::string(64, 'd') + "\"");
  auto nohash = c.get("/nohash.txt");
  EXPECT_FALSE(nohash.has("ETag"));
  ASSERT_TRUE(nohash.has("Last-Modified"));
  EXPECT_EQ(c.get("/nohash.txt", {{"If-Modified-Since", *nohash.header("Last-Modified")}}).status, 304);
}

// ---------------------------------------------------------------- any mode

TEST_F(Site, ListingIsEscaped) {
  // The odd name needs two kinds of escaping: HTML entities where it is shown, and
  // percent-encoding in the link.
  const std::string files = makeArtifact({{"photo.jpg", "jpeg"}, {"<b>&\"x\".txt", "odd"}, {"sub/y.txt", "y"}},
                                         R"({"listing": true})");
  auto c = host(files);
  auto root = c.get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("Content-Type"), kHtml);
  EXPECT_NE(root.body.find("&lt;b&gt;&amp;&#34;x&#34;.txt</a>"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("href=\"/%3Cb%3E%26%22x%22.txt\""), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("href=\"/sub/\">sub/</a>"), std::string::npos);
  EXPECT_NE(root.body.find("href=\"/photo.jpg\""), std::string::npos);
  // A raw tag anywhere in the page would mean that a file name can add markup to the listing.
  EXPECT_EQ(root.body.find("<b>"), std::string::npos);
  EXPECT_EQ(c.get("/%3Cb%3E%26%22x%22.txt").body, "odd");
  // /sub without a slash answers with the listing itself here, where site mode redirects. Links
  // are therefore written from the root: a relative y.txt would lead to /y.txt.
  EXPECT_NE(c.get("/sub").body.find("href=\"/sub/y.txt\""), std::string::npos);

  // Site mode keeps the rules files out of the root's listing.
  const std::string site = makeArtifact({{"_redirects", "/a /b\n"}, {"f.txt", "f"}}, R"({"site": true, "listing": true})");
  auto page = host(site).get("/");
  EXPECT_EQ(page.status, 200);
  // Shows that the listing has content, so the missing _redirects below is not just an empty page.
  EXPECT_NE(page.body.find("f.txt"), std::string::npos);
  EXPECT_EQ(page.body.find("_redirects"), std::string::npos);

  // Without the setting, a folder without index.html is still not found.
  const std::string off = makeArtifact({{"photo.jpg", "jpeg"}});
  EXPECT_EQ(host(off).get("/").status, 404);
}

TEST_F(Site, ExpiryAnswers410UntilExtended) {
  const std::string id = makeArtifact({{"index.html", "live"}});
  // A time in the past is accepted and takes effect at once. With its offset it is 22:00 UTC on 31
  // December 2000.
  auto r = putSettings(id, R"({"expires_at": "2001-01-01T00:00:00+02:00"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto c = host(id);
  // /missing gets 410 as well, so expiry is decided before a file is looked for.
  for (const std::string target : {"/", "/index.html", "/missing"}) {
    auto e = c.get(target);
    EXPECT_EQ(e.status, 410);
    EXPECT_EQ(e.body, "this artifact has expired\n");
  }
  // The owner still sees it and can extend it.
  EXPECT_EQ(api_->get("/api/artifacts/" + id).status, 200);
  // Beyond the clock's range: its last second.
  r = putSettings(id, R"({"expires_at": "9999-12-31T23:59:59Z"})");
  // A signed 64-bit count of nanoseconds since 1970 ends in April 2262, so the year 9999 is
  // brought down to that instead of overflowing or being refused.
  EXPECT_TRUE(std::string(settingsOf(r).at("expires_at").as_string()).starts_with("2262-")) << r.body;
  EXPECT_EQ(c.get("/").body, "live");
}

// Encodes with the standard alphabet and padding for Basic credentials: three bytes become four
// symbols of six bits. ":hunter22" is 9 bytes and gives 12 symbols without padding.
std::string base64(const std::string& s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round to a huge number for strings
  // shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would become negative and set
    // the higher bits of v.
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == s.size()) {
    // One byte is left, 8 bits, which fill two symbols and leave two places to pad. "x:hunter22",
    // 10 bytes, ends this way.
    const unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    // Two bytes are left, 16 bits, which fill three symbols and leave one place to pad.
    // "u:wrong0", 8 bytes, ends this way.
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The head and body that curl prints for a request with -u.
std::string curl(int port, const std::string& host, const std::string& userPass) {
  // Connects to the loopback address and names the artifact only in the Host header, so its host
  // name needs no DNS entry. Both strings stand in single quotes for the shell and must not
  // contain one.
  const std::string cmd = "curl -s -i -u '" + userPass + "' -H 'Host: " + host + "' http://127.0.0.1:" +
                          std::to_string(port) + "/secret.txt";
  std::string out;
  // If the command cannot be started the result is empty, and the callers' searches for a status
  // line then fail.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(Site, PasswordWithCookieOnEveryInstance) {
  const std::string id = makeArtifact({{"secret.txt", "the secret"}}, R"({"password": "hunter22"})");
  const std::string hostName = id + "." + svc_->baseDomain();
  auto c = host(id);

  auto challenge = c.get("/secret.txt");
  EXPECT_EQ(challenge.status, 401);
  EXPECT_EQ(challenge.header("WWW-Authenticate"), "Basic realm=\"artifact\", charset=\"UTF-8\"");
  // The refusal must show neither the file's content nor its name, and both contain this word.
  EXPECT_EQ(challenge.body.find("secret"), std::string::npos);

  const std::string ok = curl(svc_->port(), hostName, "anyone:hunter22");
  EXPECT_NE(ok.find("HTTP/1.1 200"), std::string::npos) << ok;
  EXPECT_NE(ok.find("the secret"), std::string::npos);
  EXPECT_NE(curl(svc_->port(), hostName, "anyone:wrong").find("HTTP/1.1 401"), std::string::npos);

  // The user name is empty here and "anyone" above: only the password counts.
  auto first = c.get("/secret.txt", {{"Authorization", "Basic " + base64(":hunter22")}});
  ASSERT_EQ(first.status, 200);
  const auto setCookie = first.header("Set-Cookie").value_or("");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(setCookie.find("Domain"), std::string::npos);  // that host only
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos);  // plain http here
  // ASSERT, because the next line dereferences the cookie.
  ASSERT_TRUE(c.cookie("quorvel_artifact_auth"));
  const std::string token = *c.cookie("quorvel_artifact_auth");
  // Sent without Authorization, so it is the cookie kept by this client that opens the file.
  EXPECT_EQ(c.get("/secret.txt").body, "the secret");

  // Another instance on the same database and data folder takes the cookie
  // (this one behind https).
  e2e::ServiceOptions o;
  // Sharing the database and the data folder is all that links the two instances, so whatever the
  // cookie is checked against must come from there and not from the first one's memory.
  o.databaseURL = svc_->databaseURL();
  o.env["DATA_DIR"] = svc_->dataDir();
  o.env["PUBLIC_SCHEME"] = "https";
  e2e::Service second(o);
  auto c2 = second.client(hostName);
  c2.setCookie("quorvel_artifact_auth", token);
  auto there = c2.get("/secret.txt");
  EXPECT_EQ(there.status, 200);
  // The cookie was accepted as it is, so no new one is issued.
  EXPECT_FALSE(there.has("Set-Cookie"));
  // It is no good for another artifact with a password.
  const std::string other = makeArtifact({{"secret.txt", "other"}}, R"({"password": "hunter22"})");
  auto c3 = second.client(other + "." + svc_->baseDomain());
  c3.setCookie("quorvel_artifact_auth", token);
  EXPECT_EQ(c3.get("/secret.txt").status, 401);
  auto secure = c3.get("/secret.txt", {{"Authorization", "Basic " + base64("x:hunter22")}});
  EXPECT_EQ(secure.body, "other");
  EXPECT_NE(secure.header("Set-Cookie").value_or("").find("; Secure"), std::string::npos);
  EXPECT_NE(c3.cookie("quorvel_artifact_auth"), token);

  // A new password, even the same one again, ends the cookie everywhere.
  putSettings(id, R"({"password": "hunter22"})");
  // Both clients still send the old cookie, so it is the service that no longer accepts it, on the
  // second instance without a restart.
  EXPECT_EQ(c.get("/secret.txt").status, 401);
  EXPECT_EQ(c2.get("/secret.txt").status, 401);
  putSettings(id, R"({"password": null})");
  // A new client with neither cookie nor credentials, so the file is open to anyone again.
  auto open = svc_->client(hostName).get("/secret.txt");
  EXPECT_EQ(open.body, "the secret");
}

TEST_F(Site, WrongPasswordsAreThrottled) {
  const std::string id = makeArtifact({{"index.html", "in"}}, R"({"password": "right-one"})");
  auto c = host(id);
  // Ten failures are each still answered 401. ASSERT stops at the first other status, since the
  // lock checked below depends on exactly these attempts.
  for (int i = 0; i < 10; ++i) {
    auto r = c.get("/", {{"Authorization", "Basic " + base64("u:wrong" + std::to_string(i))}});
    ASSERT_EQ(r.status, 401) << i;
  }
  // The password is right, yet refused: the lock is checked ahead of it, so guessing on while
  // locked reveals nothing.
  auto locked = c.get("/", {{"Authorization", "Basic " + base64("u:right-one")}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "429 too many password attempts, try again later\n");
  // A missing header becomes 0 and fails the check below, instead of making stoi throw on an empty
  // string.
  const int retry = std::stoi(locked.header("Retry-After").value_or("0"));
  EXPECT_GT(retry, 0);
  // 900 seconds is 15 minutes, which is why the failures are moved back by 16 further down.
  EXPECT_LE(retry, 900);
  // Other artifacts are not locked for that address.
  const std::string other = makeArtifact({{"index.html", "other"}}, R"({"password": "right-one"})");
  EXPECT_EQ(host(other).get("/", {{"Authorization", "Basic " + base64("u:right-one")}}).status, 200);
  // When the window has passed, the right password works again.
  svc_->sql().exec("UPDATE artifact_password_failures SET failed_at = failed_at - interval '16 minutes'");
  EXPECT_EQ(c.get("/", {{"Authorization", "Basic " + base64("u:right-one")}}).body, "in");
}

}  // namespace

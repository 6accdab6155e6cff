// Private artifacts: access "signed-in" and "readers" in the settings, the
// refusal on every artifact host before any file is looked at, the sign-in
// round trip (/view on the application, a single-use code, the host's view
// cookie), view cookies ending with their session, Bearer tokens, and share
// links. Artifacts live on a domain of their own (ARTIFACT_DOMAIN), as they
// would in production. Files are written straight into DATA_DIR.
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using e2e::HttpResponse;

// Drives private artifacts over HTTP with two sorts of client, one on the application's host and
// one on an artifact's, each with its own cookies. A test makes an artifact as the suite's owner,
// sends a user through /view for a code, and opens that code on the artifact's host to gain the
// cookie that later requests are judged by. The database is used to age or delete rows and to look
// for secrets stored in clear. Where a change is learnt through a notification the checks poll;
// where the asked instance made the change itself they expect it at once.
constexpr const char* kArtifactDomain = "content.test";
// One answer for a code that is used, out of time, unknown, missing or made for another host, so a
// visitor does not learn which it was.
constexpr const char* kExpiredCode = "403 this sign-in link has expired; open the page again\n";
// Accepting text/html marks a request as a page visit: a GET with it is redirected to sign in, one
// without it gets a plain 401.
const e2e::HeaderList kPage = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};

// Percent-encoded as the service writes a query's values: unreserved
// characters stay, and "/" when `slash`.
std::string pct(const std::string& s, bool slash = false) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char so that bytes from 128 up are valid for isalnum and give table indexes
  // from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "/" is 0x2F, so 2 and then 15 give "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Path and query of an absolute URL ("http://h/p?q" gives "/p?q").
std::string pathOf(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Waits for `done` (an answer that changes once a notification has reached
// the instance), a bounded number of tries.
template <class F>
bool eventually(F done) {
  // A steady clock, so a change of the system's time neither cuts the wait short nor stretches it.
  // `done` runs many times and must bear being repeated.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, in case the answer changed during the final sleep.
  return done();
}

// The fixture's state is static: the service, the owner's client and the owner's user are made
// once and shared, so a test that changes settings does so on an artifact it made itself.
class Private : public e2e::ServiceSuite<Private> {
 public:
  static e2e::ServiceOptions options() {
    e2e::ServiceOptions o;
    o.env["ARTIFACT_DOMAIN"] = kArtifactDomain;
    return o;
  }

 protected:
  static void SetUpTestSuite() {
    // The base must run first because it sets svc_. When that leaves it null, nobody is signed in
    // and owner_ stays null, which the teardown can delete all the same.
    ServiceSuite::SetUpTestSuite();
    if (!svc_) return;
    owner_ = new e2e::Client(svc_->client());
    ownerUser_ = svc_->signIn(*owner_, "owner");
  }
  static void TearDownTestSuite() {
    // The client goes before the base's teardown, and the pointer is cleared so that nothing keeps
    // a deleted client.
    delete owner_;
    owner_ = nullptr;
    ServiceSuite::TearDownTestSuite();
  }

  static std::string makeArtifact(const std::vector<std::pair<std::string, std::string>>& files,
                                  const std::string& settings = "") {
    const std::string id = svc_->sql()
                               .value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'private') RETURNING id",
                                      {std::to_string(ownerUser_.id)})
                               .value();
    for (const auto& [rel, content] : files) {
      // The path on disk and the row's path must agree, as must the length and the row's size: the
      // row is what the service knows of the file, the directory what it can read.
      const fs::path p = fs::path(svc_->dataDir()) / "artifacts" / id / rel;
      fs::create_directories(p.parent_path());
      // The temporary stream closes at the end of the statement, so the content is on disk before
      // the row announces it.
      std::ofstream(p, std::ios::binary) << content;
      svc_->sql().exec("INSERT INTO files(artifact_id, path, size) VALUES ($1, $2, $3)",
                       {id, rel, std::to_string(content.size())});
    }
    if (!settings.empty()) {
      // Settings go through the API and not into the table, so they are checked as a user's would
      // be and the instance knows of them. EXPECT and not ASSERT, because ASSERT returns without a
      // value and this function has one to return.
      auto r = putSettings(id, settings);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    return id;
  }
  static HttpResponse putSettings(const std::string& id, const std::string& body) {
    return owner_->request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}}, body);
  }
  // The label may be more than an id: "<id>--v1" names a version and "pr-1--<id>" an alias.
  static std::string hostOf(const std::string& label) { return label + "." + kArtifactDomain; }
  // Carries the port, unlike the artifact hosts' URLs that the tests expect.
  static std::string appURL() { return "http://" + svc_->baseDomain() + ":" + std::to_string(svc_->port()); }

  // The application's /view for `host` and `to`, as `app` (signed in or not).
  static HttpResponse view(e2e::Client& app, const std::string& host, const std::string& to) {
    // Both values are encoded, so a "?" or "&" in `to` stays part of it and is not read as another
    // parameter of /view.
    return app.get("/view?host=" + pct(host) + "&to=" + pct(to), kPage);
  }
  // The whole round trip as `app`'s user: the view cookie now set on `site`,
  // and where the host sent the visitor back to.
  static std::string roundTrip(e2e::Client& app, e2e::Client& site, const std::string& to) {
    auto v = view(app, site.host(), to);
    EXPECT_EQ(v.status, 302) << v.body;
    const std::string location = v.header("Location").value_or("");
    // rfind with position 0 is a test for a prefix: it can match only at the start and gives npos
    // otherwise.
    EXPECT_EQ(location.rfind("http://" + site.host() + "/.quorvel/view?code=", 0), 0u) << location;
    // The code has to be opened by `site`, not `app`: it is good on that host only, and the cookie
    // must land among that client's cookies.
    auto back = site.get(pathOf(location));
    EXPECT_EQ(back.status, 302) << back.body;
    return back.header("Location").value_or("");
  }

  static inline e2e::Client* owner_ = nullptr;
  static inline e2e::TestUser ownerUser_;
};

TEST_F(Private, SettingsAccessAndReaders) {
  svc_->createUser("s-bob", "password1");
  svc_->createUser("s-carol", "password1");
  const std::string id = makeArtifact({{"index.html", "hi"}});
  auto r = owner_->get("/api/artifacts/" + id + "/settings");
  auto s = json::parse(r.body).at("settings");
  EXPECT_EQ(s.at("access"), "public");
  EXPECT_EQ(s.at("readers"), json::array());

  // The names are out of order with one given twice; they come back sorted and once each. The
  // password is reported only as has_password.
  r = putSettings(id, R"({"access": "readers", "readers": ["s-carol", "s-bob", "s-bob"], "password": "pw-either"})");
  ASSERT_EQ(r.status, 200) << r.body;
  s = json::parse(r.body).at("settings");
  EXPECT_EQ(s.at("access"), "readers");
  EXPECT_EQ(s.at("readers"), (json::array{"s-bob", "s-carol"}));
  EXPECT_EQ(s.at("has_password"), true);
  EXPECT_EQ(owner_->get("/api/artifacts/" + id + "/settings").body, r.body);
  // A PUT that does not name the readers keeps them.
  r = putSettings(id, R"({"access": "signed-in"})");
  EXPECT_EQ(json::parse(r.body).at("settings").at("readers"), (json::array{"s-bob", "s-carol"}));

  std::string hundredAndOne = "[";
  // Runs from 0 to 100 inclusive, so 101 names, one more than allowed. None of these users exists,
  // yet the error expected is the one about the number, so the count is checked before the names
  // are looked up.
  for (int i = 0; i <= 100; ++i) hundredAndOne += (i ? ",\"u" : "\"u") + std::to_string(i) + "\"";
  hundredAndOne += "]";
  // Errors are compared whole. The access texts keep their backslashes, being written as they
  // stand inside the JSON answer. Of the names in the unknown-user case, the first one not found
  // is the one reported.
  struct Refusal {
    std::string body, error;
  } refusals[] = {
      {R"({"access": "private"})", R"(access must be \"public\", \"signed-in\" or \"readers\")"},
      {R"({"access": true})", R"(access must be \"public\", \"signed-in\" or \"readers\")"},
      {R"({"readers": "s-bob"})", "readers must be a list of user names"},
      {R"({"readers": [1]})", "readers must be a list of user names"},
      {R"({"readers": ["s-bob", "nobody-here", "x"]})", "unknown user: nobody-here"},
      {R"({"readers": )" + hundredAndOne + "}", "readers must name at most 100 users"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto bad = putSettings(id, c.body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":")" + c.error + "\"}\n");
  }
  // Nothing of a refused PUT was kept.
  s = json::parse(owner_->get("/api/artifacts/" + id + "/settings").body).at("settings");
  // Still "signed-in" and the two readers from the last accepted PUT, though several refused
  // bodies named other values.
  EXPECT_EQ(s.at("access"), "signed-in");
  EXPECT_EQ(s.at("readers"), (json::array{"s-bob", "s-carol"}));
}

// Every way a host could tell something of its files answers the same for a
// path that exists and one that does not, before any sign-in.
TEST_F(Private, NothingOfTheFilesBeforeSignIn) {
  // The files and settings switch on what could give a path away: a precompressed copy, a
  // not-found page, a redirect rule, the listing and the single-page fallback. The word "secret"
  // in the contents is what the checks below look for.
  const std::string id = makeArtifact({{"index.html", "<p>secret index</p>"},
                                       {"docs/a.txt", "secret text"},
                                       {"docs/a.txt.gz", "gzipped secret"},
                                       {"404.html", "secret not-found page"},
                                       {"_redirects", "/old/* /docs/:splat 301\n"}},
                                      R"({"access": "readers", "site": true, "spa": true, "listing": true})");
  // `present` is a path that would lead to something once signed in, `absent` one that would not
  // or would lead elsewhere. A POST gets 401 even when it accepts HTML, so only GET and HEAD are
  // sent on to sign in.
  struct Ask {
    std::string name, method, present, absent;
    e2e::HeaderList headers;
    int status;
  } asks[] = {
      {"page", "GET", "/docs/a.txt", "/docs/missing.txt", kPage, 302},
      {"HEAD page", "HEAD", "/docs/a.txt", "/docs/missing.txt", kPage, 302},
      {"script", "GET", "/docs/a.txt", "/docs/missing.txt", {}, 401},
      {"HEAD", "HEAD", "/docs/a.txt", "/docs/missing.txt", {}, 401},
      {"range", "GET", "/docs/a.txt", "/docs/missing.txt", {{"Range", "bytes=0-3"}}, 401},
      {"precompressed", "GET", "/docs/a.txt", "/docs/missing.txt", {{"Accept-Encoding", "gzip"}}, 401},
      {"listing", "GET", "/docs/", "/nodocs/", {}, 401},
      {"redirect rule", "GET", "/old/a.txt", "/older/a.txt", {}, 401},
      {"spa fallback", "GET", "/app/route", "/docs/a.txt/x", kPage, 302},
      {"rules file", "GET", "/_redirects", "/_headers", {}, 401},
      {"POST page", "POST", "/docs/a.txt", "/docs/missing.txt", kPage, 401},
      {"wrong cookie", "GET", "/docs/a.txt", "/docs/missing.txt", {{"Cookie", "quorvel_view=deadbeef"}}, 401},
      {"password cookie", "GET", "/docs/a.txt", "/docs/missing.txt", {{"Cookie", "quorvel_artifact_auth=x"}}, 401},
  };
  // The artifact's own host, a version's and that of a version 7 that this test never makes: the
  // last must answer like the others, or it would tell which versions exist.
  for (const std::string host : {hostOf(id), hostOf(id + "--v1"), hostOf(id + "--v7")}) {
    auto c = svc_->client(host);
    for (const auto& a : asks) {
      SCOPED_TRACE(host + " " + a.name);
      auto present = c.request(a.method, a.present, a.headers);
      auto absent = c.request(a.method, a.absent, a.headers);
      EXPECT_EQ(present.status, a.status);
      // Status and body are compared but not Location, which carries the path asked for and so
      // differs between the two.
      EXPECT_EQ(absent.status, present.status);
      EXPECT_EQ(absent.body, present.body);
      EXPECT_EQ(present.body.find("secret"), std::string::npos);
      // These headers describe a file, so one of them on a refusal would show that the file is
      // there.
      EXPECT_FALSE(present.has("ETag") || present.has("Content-Encoding") || present.has("Accept-Ranges"));
      if (a.status == 401 && a.method != "HEAD") EXPECT_EQ(present.body, "401 sign-in required\n");
      if (a.status == 302) {
        // These paths hold only characters that the service leaves as they are in `to`, so no
        // encoding is needed in the expected value.
        EXPECT_EQ(present.header("Location"),
                  appURL() + "/view?host=" + pct(host) + "&to=" + a.present);
      }
    }
  }
}

TEST_F(Private, RoundTripOntoTheHost) {
  const std::string id = makeArtifact({{"docs/page.html", "<p>deep page</p>"}}, R"({"access": "readers"})");
  auto site = svc_->client(hostOf(id));
  // Signed out: to the login page, which comes back to /view.
  auto anon = svc_->client();
  auto v = view(anon, site.host(), "/docs/page.html?tab=2");
  EXPECT_EQ(v.status, 302);
  // The inner values are encoded once for /view and the whole once more for `next`. The "?" before
  // tab=2 is first "%3F" and then "%253F", while the slash of "/view" stays, as the outer call
  // passes true.
  EXPECT_EQ(v.header("Location"),
            "/login?next=" + pct("/view?host=" + pct(site.host()) + "&to=" + pct("/docs/page.html?tab=2"), true));

  // The redirect names the host and the path with its query; the code
  // becomes a host-only browser-session cookie, and the visitor goes back.
  auto first = site.get("/docs/page.html?tab=2", kPage);
  ASSERT_EQ(first.status, 302);
  const std::string to = pathOf(first.header("Location").value_or(""));
  // Same path as the artifact host's redirect, but asked of the application, where the owner's
  // session is.
  auto appAnswer = owner_->get(to, kPage);
  ASSERT_EQ(appAnswer.status, 302) << appAnswer.body;
  const std::string codeURL = appAnswer.header("Location").value_or("");
  ASSERT_EQ(codeURL.rfind("http://" + site.host() + "/.quorvel/view?code=", 0), 0u) << codeURL;
  auto back = site.get(pathOf(codeURL));
  EXPECT_EQ(back.status, 302);
  EXPECT_EQ(back.header("Location"), "/docs/page.html?tab=2");
  const std::string cookie = back.header("Set-Cookie").value_or("");
  for (const char* part : {"quorvel_view=", "Path=/", "HttpOnly", "SameSite=Lax"}) {
    EXPECT_NE(cookie.find(part), std::string::npos) << part << " in " << cookie;
  }
  // Without Domain the cookie goes back to this one host, and without Expires or Max-Age it lasts
  // as long as the browser's session. The test runs over http, where a cookie marked Secure would
  // not be sent back.
  for (const char* part : {"Domain", "Expires", "Max-Age", "Secure"}) {
    EXPECT_EQ(cookie.find(part), std::string::npos) << part << " in " << cookie;
  }
  auto page = site.get("/docs/page.html?tab=2", kPage);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>deep page</p>");
  EXPECT_EQ(site.get("/nothing-here").status, 404);  // signed in, files answer as usual

  // The code is good once.
  auto again = svc_->client(site.host()).get(pathOf(codeURL));
  // Asked by a new client without cookies, so the answer depends on the code alone and not on the
  // view that `site` already has.
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, kExpiredCode);

  // Only the codes' digests are kept, and none of the cookies'.
  const std::string code = codeURL.substr(codeURL.find("code=") + 5, 64);
  // Looks the raw values up in the digest columns: a count of 0 means that neither is stored as
  // the visitor holds it.
  EXPECT_EQ(svc_->sql().value("SELECT count(*) FROM view_codes WHERE code_hash = $1", {code}), "0");
  EXPECT_EQ(svc_->sql().value("SELECT count(*) FROM view_grants WHERE secret_hash = $1", {*site.cookie("quorvel_view")}),
            "0");
}

TEST_F(Private, AliasHostsAndCustomDomainsDecideAsTheArtifactsHost) {
  const std::string id = makeArtifact({{"index.html", "inside"}}, R"({"access": "signed-in"})");
  svc_->sql().exec("INSERT INTO artifact_aliases(artifact_id, name, version) VALUES ($1, 'pr-1', 1)", {id});
  // Written as active straight away, so no verification has to run for this domain.
  svc_->sql().exec("INSERT INTO artifact_domains(name, artifact_id, status, verification_value, verified_at) "
                   "VALUES ('docs.private-owner.test', $1, 'active', 'x', now())",
                   {id});
  for (const std::string host : {hostOf("pr-1--" + id), std::string("docs.private-owner.test")}) {
    SCOPED_TRACE(host);
    auto site = svc_->client(host);
    EXPECT_EQ(site.get("/index.html").status, 401);
    auto page = site.get("/index.html", kPage);
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("Location").value_or("").rfind(appURL() + "/view?host=", 0), 0u);
    // /view knows the host, and the round trip ends on it.
    EXPECT_EQ(roundTrip(*owner_, site, "/index.html"), "/index.html");
    auto served = site.get("/index.html");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "inside");
  }
}

TEST_F(Private, CodesThatAreRefused) {
  const std::string a = makeArtifact({{"index.html", "A"}}, R"({"access": "signed-in"})");
  const std::string b = makeArtifact({{"index.html", "B"}}, R"({"access": "signed-in"})");
  // Gives the path only, without the host, so that a code made for one host can be tried on
  // another.
  auto codeFor = [](const std::string& host) {
    auto v = view(*owner_, host, "/");
    EXPECT_EQ(v.status, 302);
    return pathOf(v.header("Location").value_or(""));
  };
  // Made for A, taken on B (and on A's version host): refused, and used up.
  const std::string forA = codeFor(hostOf(a));
  // The first wrong host already uses the code up, so from then on it is refused on its own host
  // as well, which the check after this loop shows.
  for (const std::string host : {hostOf(b), hostOf(a + "--v1")}) {
    auto r = svc_->client(host).get(forA);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kExpiredCode);
    EXPECT_FALSE(r.has("Set-Cookie"));
  }
  EXPECT_EQ(svc_->client(hostOf(a)).get(forA).status, 403);
  // Expired.
  const std::string old = codeFor(hostOf(a));
  // Ages every code in the table, which harms nothing here because no other one is waiting to be
  // opened.
  svc_->sql().exec("UPDATE view_codes SET expires_at = now() - interval '1 second'");
  EXPECT_EQ(svc_->client(hostOf(a)).get(old).body, kExpiredCode);
  // Unknown, empty, none.
  for (const std::string path : {"/.quorvel/view?code=" + std::string(64, 'a'), std::string("/.quorvel/view?code="),
                                 std::string("/.quorvel/view")}) {
    EXPECT_EQ(svc_->client(hostOf(a)).get(path).body, kExpiredCode);
  }
  // /view refuses hosts that are no non-public artifact's.
  const std::string open = makeArtifact({{"index.html", "open"}});
  // A public artifact needs no view and is refused like an unknown one. The others are a foreign
  // host, the application's own, a valid host followed by a path, a valid host used as the user
  // part of another address, and none.
  for (const std::string host : {hostOf(open), hostOf("0badc0de-0000-4000-8000-000000000000"), std::string("evil.test"),
                                 svc_->baseDomain(), hostOf(a) + "/x", hostOf(a) + "@evil.test", std::string("")}) {
    SCOPED_TRACE(host);
    auto r = view(*owner_, host, "/");
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  }
}

TEST_F(Private, ReturnPathsStayOnTheHost) {
  const std::string id = makeArtifact({{"index.html", "home"}}, R"({"access": "signed-in"})");
  // `to` is encoded once more on its way to /view, so "%2F%2Fevil.test" arrives there as written
  // here. What could lead off the host falls back to "/": two slashes, plain or encoded once or
  // twice, backslashes, which browsers read as slashes, and a tab, which they drop, turning
  // "/\t/evil.test" into "//evil.test". A relative or empty path falls back too. The first case
  // keeps its "%2F", as an encoded slash in the query does no harm.
  struct Case {
    std::string to, back;
  } cases[] = {
      {"/docs/x.html?a=1&b=%2F", "/docs/x.html?a=1&b=%2F"},
      {"//evil.test", "/"},
      {"//evil.test/path", "/"},
      {"https://evil.test", "/"},
      {"/\\evil.test", "/"},
      {"\\\\evil.test", "/"},
      {"%2F%2Fevil.test", "/"},
      {"/%2Fevil.test", "/"},
      {"/%5Cevil.test", "/"},
      {"%252F%252Fevil.test", "/"},
      {"/\t/evil.test", "/"},
      {"/\r\nSet-Cookie: x=y", "/"},
      {"evil.test", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // A new client for each case, so that no cookie from an earlier round trip is at work.
    auto site = svc_->client(hostOf(id));
    EXPECT_EQ(roundTrip(*owner_, site, c.to), c.back);
  }
}

TEST_F(Private, ReadersAddedAndRemovedAndOtherUsers) {
  const std::string id = makeArtifact({{"index.html", "for readers"}}, R"({"access": "readers"})");
  auto bobApp = svc_->client();
  svc_->signIn(bobApp, "r-bob");
  auto bobSite = svc_->client(hostOf(id));
  // Signed in but not a reader: /view itself refuses with 403 and gives no code, so the artifact's
  // host is not involved.
  auto refused = view(bobApp, bobSite.host(), "/");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("You do not have access to this artifact."), std::string::npos);

  ASSERT_EQ(putSettings(id, R"({"readers": ["r-bob"]})").status, 200);
  EXPECT_EQ(roundTrip(bobApp, bobSite, "/"), "/");
  EXPECT_EQ(bobSite.get("/").body, "for readers");
  // Another instance takes the cookie, and hears of the reader's removal.
  e2e::ServiceOptions o = options();
  o.databaseURL = svc_->databaseURL();
  o.env["DATA_DIR"] = svc_->dataDir();
  e2e::Service second(o);
  auto there = second.client(bobSite.host());
  // Copied by hand, because each client keeps its own cookies.
  there.setCookie("quorvel_view", *bobSite.cookie("quorvel_view"));
  EXPECT_EQ(there.get("/").body, "for readers");
  // The owner may always view; "signed-in" lets anyone with an account in.
  auto ownerSite = svc_->client(hostOf(id));
  EXPECT_EQ(roundTrip(*owner_, ownerSite, "/"), "/");

  ASSERT_EQ(putSettings(id, R"({"readers": []})").status, 200);
  EXPECT_EQ(bobSite.get("/").status, 401);
  // The PUT went to the first instance, which answers correctly at once; the second has to hear of
  // it first, hence the polling.
  EXPECT_TRUE(eventually([&] { return there.get("/").status == 401; }));
  EXPECT_EQ(ownerSite.get("/").status, 200);
  ASSERT_EQ(putSettings(id, R"({"access": "signed-in"})").status, 200);
  // The same cookie that was just refused works again: removing a reader does not destroy the
  // grant, and access is decided on each request from the current settings.
  EXPECT_EQ(bobSite.get("/").status, 200);
  EXPECT_TRUE(eventually([&] { return there.get("/").status == 200; }));
  // Public again: anyone, cookie or none; private again, the cookies hold.
  ASSERT_EQ(putSettings(id, R"({"access": "public"})").status, 200);
  EXPECT_EQ(svc_->client(hostOf(id)).get("/").body, "for readers");
  ASSERT_EQ(putSettings(id, R"({"access": "readers"})").status, 200);
  // Bob was taken off the list and his cookie stays refused; the owner's works without a new round
  // trip.
  EXPECT_EQ(bobSite.get("/").status, 401);
  EXPECT_EQ(ownerSite.get("/").status, 200);
}

TEST_F(Private, ViewEndsWithTheSession) {
  const std::string id = makeArtifact({{"index.html", "session bound"}, {"site.html", "s"}},
                                      R"({"access": "signed-in", "site": true})");
  // Each ending gets the application's client and the user, and uses whichever it needs: logout
  // goes through the API, the others delete rows behind the service's back.
  struct Ending {
    std::string name;
    std::function<void(e2e::Client& app, const e2e::TestUser& u)> end;
  } endings[] = {
      {"logout", [](e2e::Client& app, const e2e::TestUser&) { EXPECT_EQ(app.post("/api/logout", "").status, 200); }},
      // What a password change or a user's removal does to the user's sessions.
      {"sessions deleted",
       [](e2e::Client&, const e2e::TestUser& u) {
         svc_->sql().exec("DELETE FROM sessions WHERE user_id = $1", {std::to_string(u.id)});
       }},
      {"user removed",
       [](e2e::Client&, const e2e::TestUser& u) {
         // The session is expected to go with its user, and the view with the session.
         svc_->sql().exec("DELETE FROM users WHERE id = $1", {std::to_string(u.id)});
       }},
  };
  int n = 0;
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    auto app = svc_->client();
    // A fresh user for each ending, since the last one removes its user altogether.
    auto u = svc_->signIn(app, "session-" + std::to_string(n++));
    auto site = svc_->client(hostOf(id));
    EXPECT_EQ(roundTrip(app, site, "/"), "/");
    EXPECT_EQ(site.get("/").body, "session bound");  // the grant is now kept by the instance
    e.end(app, u);
    EXPECT_TRUE(eventually([&] { return site.get("/").status == 401; }));
    // Once the view has ended a page visit is sent to sign in again, just like a first visit.
    EXPECT_EQ(site.get("/", kPage).status, 302);
  }
  // A session past its expiry ends its view as well.
  auto app = svc_->client();
  auto u = svc_->signIn(app, "session-expiring");
  auto site = svc_->client(hostOf(id));
  EXPECT_EQ(roundTrip(app, site, "/"), "/");
  // Only the expiry is changed and the row stays. Unlike in the loop above, no page is fetched
  // between the round trip and this change, and the refusal is expected without polling.
  svc_->sql().exec("UPDATE sessions SET expires_at = now() - interval '1 second' WHERE user_id = $1",
                   {std::to_string(u.id)});
  EXPECT_EQ(site.get("/").status, 401);
}

TEST_F(Private, BearerTokens) {
  const std::string id = makeArtifact({{"report.txt", "ci report"}}, R"({"access": "readers"})");
  auto reader = svc_->client();
  svc_->signIn(reader, "t-reader");
  auto other = svc_->client();
  svc_->signIn(other, "t-other");
  ASSERT_EQ(putSettings(id, R"({"readers": ["t-reader"]})").status, 200);
  // The secret is taken from the answer that creates the token.
  auto token = [](e2e::Client& c) {
    auto r = c.postJSON("/api/tokens", R"({"name": "ci"})");
    EXPECT_EQ(r.status, 201);
    return std::string(json::parse(r.body).at("secret").as_string());
  };
  auto site = svc_->client(hostOf(id));
  auto ok = site.get("/report.txt", {{"Authorization", "Bearer " + token(reader)}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ci report");
  // A valid token of someone who is not a reader is 403, since the user is known but not let in; a
  // token that names nobody is 401.
  struct Case {
    std::string name, header;
    int status;
  } cases[] = {
      {"not a reader", "Bearer " + token(other), 403},
      {"unknown token", "Bearer qvt_" + std::string(64, '0'), 401},
      {"malformed", "Bearer nonsense", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing file must give the same status as the real one, so a refused token learns
    // nothing of the files.
    for (const std::string path : {"/report.txt", "/missing.txt"}) {
      auto r = site.get(path, {{"Authorization", c.header}});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body.find("ci report"), std::string::npos);
    }
  }
}

TEST_F(Private, ShareLinks) {
  const std::string id = makeArtifact({{"index.html", "shared"}}, R"({"access": "readers"})");
  const std::string base = "/api/artifacts/" + id + "/share-links";
  // No value, and the two numbers just outside the allowed range of 1 to 365.
  for (const std::string body : {R"({})", R"({"expires_in_days": 0})", R"({"expires_in_days": 366})"}) {
    auto bad = owner_->postJSON(base, body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"expires_in_days must be from 1 to 365"})" "\n");
  }
  auto made = owner_->postJSON(base, R"({"expires_in_days": 7})");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto link = json::parse(made.body).at("share_link").as_object();
  const std::string url(link.at("url").as_string());
  const std::string prefix = "http://" + hostOf(id) + "/.quorvel/share?t=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // What follows "t=" is the secret. It is looked up raw in the digest column below and must not
  // be in the list either, so only the answer that made the link carries it.
  const std::string secret = url.substr(prefix.size());
  EXPECT_EQ(svc_->sql().value("SELECT count(*) FROM share_links WHERE secret_hash = $1", {secret}), "0");
  auto listed = owner_->get(base);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(secret), std::string::npos);
  EXPECT_EQ(json::parse(listed.body).at("share_links").at(0).at("id"), link.at("id"));
  // Someone else's artifact's links are not there to see.
  auto stranger = svc_->client();
  svc_->signIn(stranger, "l-stranger");
  // 404 and not 403, so the stranger does not learn that the artifact exists.
  EXPECT_EQ(stranger.get(base).status, 404);

  // Opened on the artifact's host and on a version's host: a cookie for each, until the link's end.
  for (const std::string host : {hostOf(id), hostOf(id + "--v1")}) {
    SCOPED_TRACE(host);
    auto visitor = svc_->client(host);
    // The link's URL names the artifact's main host, but only its path is used here, so the same
    // secret is also tried on the version's host.
    auto opened = visitor.get(pathOf(url), kPage);
    EXPECT_EQ(opened.status, 302);
    EXPECT_EQ(opened.header("Location"), "/");
    EXPECT_NE(opened.header("Set-Cookie").value_or("").find("Expires="), std::string::npos);
    EXPECT_EQ(visitor.get("/").body, "shared");
  }
  auto visitor = svc_->client(hostOf(id));
  // Opened without asking for HTML: a link works for scripts too. This visitor's cookie is the one
  // that the revocation below must end.
  visitor.get(pathOf(url));
  EXPECT_EQ(visitor.get("/").body, "shared");
  // A link's secret is no good for another artifact.
  const std::string other = makeArtifact({{"index.html", "other"}}, R"({"access": "readers"})");
  EXPECT_EQ(svc_->client(hostOf(other)).get(pathOf(url)).status, 403);

  // Revoked: the cookies it gave end at once.
  const std::string linkID = std::to_string(link.at("id").as_int64());
  auto revoked = owner_->del(base + "/" + linkID);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"ok":"true"})" "\n");
  // No polling needed, since the instance that is asked is the one that deleted the link.
  EXPECT_EQ(visitor.get("/").status, 401);
  EXPECT_EQ(svc_->client(hostOf(id)).get(pathOf(url)).status, 403);
  // The link is gone by now, so deleting it a second time finds nothing.
  EXPECT_EQ(owner_->del(base + "/" + linkID).status, 404);

  // Expired: the link and its cookies end.
  auto later = owner_->postJSON(base, R"({"expires_in_days": 1})");
  const std::string laterURL(json::parse(later.body).at("share_link").at("url").as_string());
  auto v2 = svc_->client(hostOf(id));
  v2.get(pathOf(laterURL));
  EXPECT_EQ(v2.get("/").body, "shared");
  // Changed behind the service's back, so the instance may go on using what it remembers of the
  // grant for a moment, and the next check polls.
  svc_->sql().exec("UPDATE share_links SET expires_at = now() - interval '1 second' WHERE artifact_id = $1", {id});
  EXPECT_TRUE(eventually([&] { return v2.get("/").status == 401; }));
  EXPECT_EQ(svc_->client(hostOf(id)).get(pathOf(laterURL)).status, 403);

  // On a public artifact the path is a path like any other.
  ASSERT_EQ(putSettings(id, R"({"access": "public"})").status, 200);
  // A public artifact does not treat the share path specially, so it is looked up as a file and
  // not found: 404, where the same dead link gave 403 a moment ago.
  auto plain = svc_->client(hostOf(id)).get(pathOf(laterURL));
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.body, "404 page not found\n");

  // At most 100 links an artifact.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(owner_->postJSON(base, R"({"expires_in_days": 2})").status, 201);
  // The revoked link no longer exists, but the expired one was never deleted. The loop still made
  // its 100, so an expired link does not count towards the limit, and this request is the first
  // one over it.
  auto tooMany = owner_->postJSON(base, R"({"expires_in_days": 2})");
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.body, R"({"error":"an artifact has at most 100 share links"})" "\n");
}

TEST_F(Private, LoginPageGoesOnToNext) {
  auto anon = svc_->client();
  auto page = anon.get("/login?next=" + pct("/view?host=x&to=/"));
  EXPECT_EQ(page.status, 200);
  // The value stands in an HTML attribute, so its "&" is written as "&amp;".
  EXPECT_NE(page.body.find("data-next=\"/view?host=x&amp;to=/\""), std::string::npos) << page.body;
  // Targets off the application are replaced by "/". The second has a /view path of its own, which
  // does not help it, as the host is foreign.
  for (const std::string next : {"//evil.test", "https://evil.test/view?x", "/\\evil.test"}) {
    SCOPED_TRACE(next);
    EXPECT_NE(anon.get("/login?next=" + pct(next)).body.find("data-next=\"/\""), std::string::npos);
  }
  // Signed in already: straight there.
  auto signedIn = owner_->get("/login?next=" + pct("/tokens"));
  EXPECT_EQ(signedIn.status, 303);
  EXPECT_EQ(signedIn.header("Location"), "/tokens");
  EXPECT_EQ(owner_->get("/login").header("Location"), "/");
  // An absolute URL is accepted when it is the application's own /view, which is the form an
  // artifact's host redirects to.
  EXPECT_EQ(owner_->get("/login?next=" + pct(appURL() + "/view?host=a&to=/")).header("Location"),
            appURL() + "/view?host=a&to=/");
}

}  // namespace

// The server-rendered pages against the running service: who is let in or
// sent elsewhere, and what each page is rendered from.
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "harness.h"

namespace {

namespace json = boost::json;

using e2e::HttpResponse;
using e2e::Service;

// Puts users, artifacts and settings into the service's database, fetches pages as one client or
// another, and checks status, headers and fragments of the HTML. Most tests walk a table of cases,
// each with its expected outcome, under a trace that names the case on failure. The service is
// reached through the static svc(), so tests take user names of their own to keep their rows
// apart. The last test goes through the upload and deploy requests instead, because it is about
// the versions those make. The quota is set small so that the storage figures can be worked out by
// hand.
constexpr std::int64_t kQuota = 1000;

bool contains(const HttpResponse& r, const std::string& needle) { return r.body.find(needle) != std::string::npos; }

// ServiceSuite takes the fixture itself as its type argument, which lets it find the options()
// defined here.
class Pages : public e2e::ServiceSuite<Pages> {
 public:
  static e2e::ServiceOptions options() {
    e2e::ServiceOptions o;
    o.env["USER_QUOTA_BYTES"] = std::to_string(kQuota);
    return o;
  }

 protected:

  // A new artifact of the user holding one file of `size` bytes (none for 0).
  static std::string addArtifact(std::int64_t owner, const std::string& name, std::int64_t size) {
    auto id = svc().sql().value("INSERT INTO artifacts(owner_id, name) VALUES ($1, $2) RETURNING id::text",
                                {std::to_string(owner), name});
    // Only the row is written, with no file on disk, so this serves tests of what a page says
    // about an artifact and not of its content.
    if (size > 0)
      svc().sql().exec("INSERT INTO files(artifact_id, path, size) VALUES ($1, 'index.html', $2)",
                       {*id, std::to_string(size)});
    return *id;
  }

};

// The Location is compared whole, so "/login" does not match an absolute URL or one with a query.
// A missing header is an empty optional, which equals no string, and fails too.
void expectRedirect(const HttpResponse& r, const std::string& to) {
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), to);
}

void expectPage(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Pages, AccessToEachPage) {
  auto anon = svc().client();
  auto member = svc().client();
  auto admin = svc().client();
  const auto m = svc().signIn(member, "access-member");
  svc().signIn(admin, "access-admin", true);
  const std::string own = addArtifact(m.id, "mine", 0);

  // `client` points at one of the three clients above, which outlive the table. `location` is read
  // only for a 303.
  struct Case {
    std::string name;
    e2e::Client* client;
    std::string path;
    int status;
    std::string location;
  };
  // A signed-out visitor is sent to the login page, while a member asking for the admin page goes
  // to the dashboard. The signup case carries a code to show that the query is not taken along to
  // "/".
  const std::vector<Case> cases = {
      {"login page, signed out", &anon, "/login", 200, ""},
      {"signup page, signed out", &anon, "/signup", 200, ""},
      {"login page, signed in", &member, "/login", 303, "/"},
      {"signup page, signed in", &member, "/signup?code=x", 303, "/"},
      {"dashboard, signed out", &anon, "/", 303, "/login"},
      {"artifact page, signed out", &anon, "/artifacts/" + own, 303, "/login"},
      {"admin page, signed out", &anon, "/admin", 303, "/login"},
      {"admin page, not an administrator", &member, "/admin", 303, "/"},
      {"admin page, administrator", &admin, "/admin", 200, ""},
      {"tokens page, signed out", &anon, "/tokens", 303, "/login"},
      {"tokens page, signed in", &member, "/tokens", 200, ""},
      {"dashboard, signed in", &member, "/", 200, ""},
      {"own artifact page", &member, "/artifacts/" + own, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.client->get(c.path);
    // Anything but 303 goes to expectPage, which demands 200, so a case with a third status would
    // need a branch of its own.
    if (c.status == 303) {
      expectRedirect(r, c.location);
    } else {
      expectPage(r);
    }
  }
}

// The three paths stand for someone else's artifact, an id that does not exist and text that is no
// id. Status, body and headers are the same for them, so the answer does not tell a stranger that
// an artifact exists.
TEST_F(Pages, ArtifactPageOfAnythingButOwnArtifactIsPlain404) {
  auto owner = svc().client();
  auto other = svc().client();
  const auto o = svc().signIn(owner, "page-owner");
  svc().signIn(other, "page-other");
  const std::string id = addArtifact(o.id, "private", 10);

  for (const std::string& path : {"/artifacts/" + id, std::string("/artifacts/00000000-0000-0000-0000-000000000000"),
                                  std::string("/artifacts/not-a-uuid")}) {
    SCOPED_TRACE(path);
    auto r = other.get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // The id may be written in upper case; the page carries the stored form.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = owner.get("/artifacts/" + upper);
  expectPage(r);
  EXPECT_TRUE(contains(r, "data-id=\"" + id + "\"")) << r.body;
  // The closing quote follows the base domain directly, so the link carries neither a port nor a
  // path.
  EXPECT_TRUE(contains(r, "href=\"http://" + id + "." + svc().baseDomain() + "\"")) << r.body;
}

TEST_F(Pages, SignupPageReflectsTheCode) {
  auto c = svc().client();
  const std::string used = e2e::randomHex(64), open = e2e::randomHex(64), ordinary = e2e::randomHex(64);
  // The used code needs a user to point at; a code counts as open while used_by is null, as the
  // last check of this test reads it.
  const auto u = svc().createUser("signup-page-user", "secret123");
  svc().sql().exec("INSERT INTO signup_tokens(token, is_admin, used_by, used_at) VALUES ($1, true, $2, now())",
                   {used, std::to_string(u.id)});
  svc().sql().exec("INSERT INTO signup_tokens(token, is_admin) VALUES ($1, true)", {open});
  svc().sql().exec("INSERT INTO signup_tokens(token, is_admin) VALUES ($1, false)", {ordinary});

  struct Case {
    std::string name, query, tagline;
    bool form;
  };
  // The tagline follows the kind of code even when it is used up: the used administrator code
  // still names the admin account but brings no form. An unknown code reads the same as none.
  const std::vector<Case> cases = {
      {"no code", "", "Create your account", false},
      {"unknown code", "?code=" + e2e::randomHex(64), "Create your account", false},
      {"used administrator code", "?code=" + used, "Create the admin account", false},
      {"open administrator code", "?code=" + open, "Create the admin account", true},
      {"open ordinary code", "?code=" + ordinary, "Create your account", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.get("/signup" + k.query);
    expectPage(r);
    EXPECT_TRUE(contains(r, k.tagline));
    // Comparing with !k.form checks both directions at once: the message must be there without a
    // form and must be missing with one.
    EXPECT_EQ(contains(r, "This signup link is invalid or has already been used."), !k.form);
    EXPECT_EQ(contains(r, "<form id=\"signup-form\">"), k.form);
    // substr(6) drops the six characters of "?code=", leaving the code the form must carry in its
    // read-only field.
    if (k.form) {
      EXPECT_TRUE(contains(r, "value=\"" + k.query.substr(6) + "\" readonly")) << r.body;
    }
  }
  // Looking at the page does not use the code up.
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM signup_tokens WHERE token = $1 AND used_by IS NULL", {open}), "1");
}

TEST_F(Pages, DashboardShowsStorageAndArtifactsNewestFirst) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> sizes;
    std::string used, pct;
  };
  // The percentage is cut, not rounded: 999 of 1000 bytes is 99.9 and shows as 99. It is not
  // capped either: 1000 + 500 bytes is 1500 of 1000, so 150. The quota itself stays "1000 B", so
  // the step to KB lies above 1000.
  const std::vector<Case> cases = {
      {"nothing stored", {}, "0 B", "0"},
      {"just under the quota", {999}, "999 B", "99"},
      {"over the quota", {1000, 500}, "1.5 KB", "150"},
  };
  // A new user for each case, since storage is added up by user and would otherwise carry over
  // into the next one.
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = svc().client();
    const auto u = svc().signIn(c, "dash-" + std::to_string(n++));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < k.sizes.size(); ++i) {
      ids.push_back(addArtifact(u.id, "art-" + std::to_string(i), k.sizes[i]));
      // Artifact i is moved i minutes ahead, so art-1 is newer than art-0 by a full minute however
      // fast the inserts ran, and must come first on the page.
      svc().sql().exec("UPDATE artifacts SET updated_at = now() + make_interval(mins => $2::int) WHERE id = $1",
                       {ids.back(), std::to_string(i)});
    }
    auto r = c.get("/");
    expectPage(r);
    EXPECT_TRUE(contains(r, "<span>" + k.used + " / 1000 B</span>")) << r.body;
    EXPECT_TRUE(contains(r, "style=\"width: " + k.pct + "%\"")) << r.body;
    // The empty-list text is expected exactly when the case stored nothing, so its absence is
    // checked in the other cases.
    EXPECT_EQ(contains(r, "No artifacts yet &mdash; upload something above."), ids.empty());
    // Newest update first.
    for (std::size_t i = 1; i < ids.size(); ++i)
      EXPECT_GT(r.body.find("/artifacts/" + ids[i - 1] + "\""), r.body.find("/artifacts/" + ids[i] + "\""));
  }
}

TEST_F(Pages, AdminButtonOnlyForAdministrators) {
  // Both kinds of user load the same two pages, so the link's absence for the member is checked
  // against pages known to show it to the administrator.
  for (bool isAdmin : {false, true}) {
    SCOPED_TRACE(isAdmin ? "administrator" : "member");
    auto c = svc().client();
    const auto u = svc().signIn(c, std::string("button-") + (isAdmin ? "admin" : "member"), isAdmin);
    const std::string id = addArtifact(u.id, "x", 0);
    for (const std::string& path : {std::string("/"), "/artifacts/" + id}) {
      SCOPED_TRACE(path);
      auto r = c.get(path);
      expectPage(r);
      EXPECT_EQ(contains(r, "href=\"/admin\""), isAdmin);
    }
  }
}

// An artifact whose expiry has passed is marked on the dashboard and on its
// own page; one without an expiry, or with one still to come, is not.
TEST_F(Pages, ExpiredArtifactsAreMarked) {
  auto c = svc().client();
  const auto u = svc().signIn(c, "expiry-marks");
  struct Case {
    std::string name;
    std::optional<std::string> expiresAt;  // SQL expression; nullopt: no settings row
    bool expired;
  };
  // An artifact without a settings row and one whose row holds a null expiry are separate cases,
  // because a query joining the settings can treat them differently. The minute and the year show
  // that a mark does not wear off with age.
  const std::vector<Case> cases = {
      {"no settings", std::nullopt, false},
      {"no expiry", "NULL", false},
      {"expiry to come", "now() + interval '1 day'", false},
      {"expired a minute ago", "now() - interval '1 minute'", true},
      {"expired a year ago", "now() - interval '1 year'", true},
  };
  std::vector<std::string> ids;
  // The expiry is joined into the SQL text because a bound parameter would arrive as a plain value
  // and now() would not be evaluated. That works here as the expressions are literals of this
  // table.
  for (const auto& k : cases) {
    ids.push_back(addArtifact(u.id, "exp-" + k.name, 1));
    if (k.expiresAt)
      svc().sql().exec("INSERT INTO artifact_settings(artifact_id, expires_at) VALUES ($1, " + *k.expiresAt + ")",
                       {ids.back()});
  }
  // Left open after the class, so further attributes of the tag do not matter.
  const std::string badge = "<span class=\"badge expired\"";
  auto dashboard = c.get("/");
  expectPage(dashboard);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The name's cell, up to the end of its row's first cell.
    const std::size_t at = dashboard.body.find("<a href=\"/artifacts/" + ids[i] + "\">exp-" + cases[i].name + "</a>");
    // Must stop the test here: substr below throws when given npos as its start.
    ASSERT_NE(at, std::string::npos) << dashboard.body;
    // Cutting at the cell's end keeps a badge in a later row from counting for this artifact.
    const std::string cellRest = dashboard.body.substr(at, dashboard.body.find("</td>", at) - at);
    EXPECT_EQ(cellRest.find(badge) != std::string::npos, cases[i].expired) << cellRest;

    auto page = c.get("/artifacts/" + ids[i]);
    expectPage(page);
    EXPECT_TRUE(contains(page, "<h1 class=\"page-title\">exp-" + cases[i].name + "</h1>"));
    // The paragraph is on the page in either case and only its hidden attribute differs, so
    // looking for the text alone would prove nothing.
    EXPECT_TRUE(contains(page, std::string("<p class=\"expired-state\" id=\"expired-state\"") +
                                   (cases[i].expired ? ">" : " hidden>")))
        << page.body;
  }
}

// The first version, made by uploading, keeps the time it was made once a
// deploy replaces it, as the artifact page lists it.
TEST_F(Pages, FirstVersionKeepsItsTimeAfterADeploy) {
  auto c = svc().client();
  svc().signIn(c, "versions-time");
  // Goes through the upload request, not addArtifact, which writes rows only and leaves no content
  // for a deploy to replace.
  auto made = c.request("POST", "/api/artifacts", {{"X-File-Path", "index.html"}}, "one");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(json::parse(made.body).at("artifact").at("id").as_string());
  // Made a day ago, so that the two versions' times differ whatever the clock's grain.
  svc().sql().exec("UPDATE artifacts SET created_at = created_at - interval '1 day' WHERE id = $1", {id});
  const std::string boundary = "----pages-boundary-7d1";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"index.html\"; filename=\"blob\"\r\n\r\ntwo\r\n--" +
                           boundary + "--\r\n";
  auto deployed = c.post("/api/artifacts/" + id + "/deploy", form,
                         {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(deployed.status, 200) << deployed.body;

  const auto artifact = json::parse(c.get("/api/artifacts/" + id).body).at("artifact");
  const auto versions = json::parse(c.get("/api/artifacts/" + id + "/versions").body).at("versions").as_array();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].at("version"), 2);
  EXPECT_EQ(versions[1].at("version"), 1);
  // Only the artifacts row was moved back a day, so equality here shows that version 1 took its
  // time from that row and not from the moment of the deploy.
  EXPECT_EQ(versions[1].at("created_at"), artifact.at("created_at"));
  EXPECT_NE(versions[0].at("created_at"), versions[1].at("created_at"));
  // Version 2 must carry the deploy's own time: within the last hour, not the day-old one. "t" is
  // PostgreSQL's text for true.
  EXPECT_EQ(svc().sql().value("SELECT created_at > now() - interval '1 hour' FROM artifact_versions "
                              "WHERE artifact_id = $1 AND version = 2",
                              {id}),
            "t");
}

}  // namespace

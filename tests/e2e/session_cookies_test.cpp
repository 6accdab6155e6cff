// Several session cookies in one request, as a page on an artifact host can
// plant them for the whole base domain: which one signs the request in, and
// the answer that clears them.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::HttpResponse;

// Each test signs in its own users under names that differ between the tests. The artifact count
// further down has no owner filter, so it holds only while nothing else in this database has
// created an artifact.
class SessionCookies : public e2e::ServiceSuite<SessionCookies> {};

// Joins the tokens, in order, into the value of one Cookie header: {"a", "b"} gives
// "quorvel_session=a; quorvel_session=b". The order matters, as the first cookie is the one that
// may sign in.
std::string cookies(const std::vector<std::string>& tokens) {
  std::string h;
  for (const auto& t : tokens) h += (h.empty() ? "" : "; ") + ("quorvel_session=" + t);
  return h;
}

// Compared byte for byte, so key order and the final newline count, and it fits only users who are
// not admins.
std::string userBody(const e2e::TestUser& u) {
  return "{\"user\":{\"id\":" + std::to_string(u.id) + ",\"username\":\"" + u.username + "\",\"is_admin\":false}}\n";
}

// A browser tells cookies apart by name, domain and path, so each place where one may have been
// planted needs its own clearing header. Tests compare the whole list, order included.
const std::vector<std::string> kClearing = {
    "quorvel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
    "quorvel_session=; Path=/api; Max-Age=0; HttpOnly; SameSite=Lax",
    "quorvel_session=; Path=/; Domain=quorvel.test; Max-Age=0; HttpOnly; SameSite=Lax",
    "quorvel_session=; Path=/api; Domain=quorvel.test; Max-Age=0; HttpOnly; SameSite=Lax",
};

TEST_F(SessionCookies, OnlyAnUncontestedFirstCookieSignsIn) {
  auto vc = svc().client(), oc = svc().client(), ac = svc().client();
  const auto victim = svc().signIn(vc, "victim");
  const auto other = svc().signIn(oc, "bystander");
  const auto attacker = svc().signIn(ac, "attacker");
  // A second session of the victim.
  const std::string victimAgain = e2e::randomHex(64);
  // Written straight into the table, so that one user has two live tokens without a second
  // sign-in.
  svc().sql().exec("INSERT INTO sessions(token, user_id, expires_at) VALUES ($1, $2, now() + interval '1 hour')",
                   {victimAgain, std::to_string(victim.id)});
  // Made like the token above but never inserted, so it differs only in being unknown.
  const std::string junk = e2e::randomHex(64);

  struct Case {
    const char* name;
    std::vector<std::string> headers;  // one Cookie header each
    bool signedIn;
    bool cleared;
  };
  // The first cookie must be live and no later one may belong to someone else. Unknown cookies
  // behind it do no harm, but one in front of a live cookie gets the request refused and
  // everything cleared.
  const Case cases[] = {
      {"planted session before the victim's", {cookies({attacker.token, victim.token})}, false, true},
      {"planted session after the victim's", {cookies({victim.token, attacker.token})}, false, true},
      {"planted junk before the victim's", {cookies({junk, victim.token})}, false, true},
      {"in two Cookie headers", {cookies({attacker.token}), cookies({victim.token})}, false, true},
      {"another user behind unknown ones", {cookies({victim.token, junk, other.token})}, false, true},
      {"live cookie, then unknown ones", {cookies({victim.token, junk, "x"})}, true, false},
      {"two sessions of the same user", {cookies({victimAgain, victim.token})}, true, false},
      {"one live cookie", {cookies({victim.token})}, true, false},
      {"one unknown cookie", {cookies({junk})}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::HeaderList h;
    for (const auto& v : c.headers) h.emplace_back("Cookie", v);
    // A client keeps cookies between requests, so a new one for each case sends only those of the
    // table.
    auto fresh = svc().client();
    HttpResponse r = fresh.get("/api/me", h);
    if (c.signedIn) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, userBody(victim));
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "{\"error\":\"authentication required\"}\n");
    }
    EXPECT_EQ(r.all("Set-Cookie"), c.cleared ? kClearing : std::vector<std::string>{});
  }
}

TEST_F(SessionCookies, PlantedSessionCannotReceiveUploadsOrPages) {
  auto vc = svc().client(), ac = svc().client();
  const auto victim = svc().signIn(vc, "uploader");
  const auto attacker = svc().signIn(ac, "collector");
  const e2e::HeaderList planted = {{"Cookie", cookies({attacker.token, victim.token})}};

  auto c = svc().client();
  e2e::HeaderList upload = planted;
  upload.emplace_back("X-File-Path", "secret.txt");
  HttpResponse r = c.request("POST", "/api/artifacts", upload, "the victim's file");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.all("Set-Cookie"), kClearing);
  // Neither account may own the upload: a 401 sent after storing the file would fail here.
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM artifacts"), "0");

  // Pages that look at the session clear the cookies too.
  for (const char* path : {"/", "/login"}) {
    SCOPED_TRACE(path);
    r = c.get(path, planted);
    EXPECT_EQ(r.all("Set-Cookie"), kClearing);
  }
  // The two pages must not send the browser back and forth: the front page leads to /login, which
  // answers by itself.
  EXPECT_EQ(c.get("/", planted).header("Location"), "/login");
  EXPECT_EQ(c.get("/login", planted).status, 200);

  // Logging out with both ends both sessions and clears every cookie.
  r = c.request("POST", "/api/logout", planted);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.all("Set-Cookie"), kClearing);
  // This comes last, since the checks above need both sessions alive.
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM sessions WHERE token IN ($1, $2)", {victim.token, attacker.token}),
            "0");
}

}  // namespace

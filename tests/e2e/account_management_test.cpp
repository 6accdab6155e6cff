// Account management against the running service: a user's password change
// and sessions; an administrator disabling, promoting, limiting and removing
// users (with the refusals that keep one administrator), a removal killed
// between its commit and its folders; expiring signup links; the session
// sweep of several instances at once.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "faults_binary.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::HttpResponse;
using e2e::Service;
using e2e::ServiceOptions;
using e2e::TestUser;

// Checks account management through HTTP answers, through what an old cookie or API token can
// still do, and through the rows read with svc.sql(). The helpers log in, make tokens, upload and
// compare errors, and each test starts its own Service, so its users and counts are its own. Tests
// that depend on a moment in between make that moment hold still, with a database lock or a pause
// point, and poll for it with waitFor. Those about several instances start two on one database and
// look at both.
json::value parsed(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  // A body that is not JSON gives null after the failure is recorded, and at() or as_object() on
  // that null then throws in the caller.
  return ec ? json::value() : v;
}

// Error answers are compared as whole text, so the line feed belongs to the expected value, and
// serializing escapes messages that hold quotes, such as the one about "disabled": true.
std::string errBody(const std::string& message) { return json::serialize(json::object{{"error", message}}) + "\n"; }

// Comparing the entire body means that an additional member in an error answer fails the test too.
void expectErr(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, errBody(message));
}

std::string loginBody(const std::string& name, const std::string& password) {
  return json::serialize(json::object{{"username", name}, {"password", password}});
}

// A client signed in by the login route (a session row of the service's own making).
Client loggedIn(Service& svc, const TestUser& u) {
  Client c = svc.client();
  const auto r = c.postJSON("/api/login", loginBody(u.username, u.password));
  // EXPECT and not ASSERT, since ASSERT returns without a value and so compiles only in void
  // functions. After a failed login the caller goes on with a client that has no session.
  EXPECT_EQ(r.status, 200) << r.body;
  return c;
}

std::string newToken(Client& c) {
  const auto r = c.postJSON("/api/tokens", R"({"name":"ci"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // The string is copied out, because the parsed value is a temporary that ends with this
  // statement.
  return std::string(parsed(r).at("secret").as_string());
}

HttpResponse withToken(Service& svc, const std::string& secret, const std::string& path) {
  // A fresh client has no session cookie, so the answer depends on the token alone.
  return svc.client().get(path, {{"Authorization", "Bearer " + secret}});
}

std::string idOf(const HttpResponse& r) {
  // Looks for an id written as a string: the six characters of "id":" are skipped and the 36 of a
  // UUID are taken. A numeric id such as "id":7 has no opening quote and does not match; without a
  // match the result is empty.
  auto k = r.body.find("\"id\":\"");
  return k == std::string::npos ? "" : r.body.substr(k + 6, 36);
}

// A new artifact of the client's user holding `path` with `content`; its id.
std::string upload(Client& c, const std::string& path, const std::string& content) {
  // The path goes into the query as it stands, so callers must pass names that need no
  // percent-encoding.
  const auto r = c.post("/api/artifacts?path=" + path, content, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 201) << r.body;
  return idOf(r);
}

HttpResponse patchUser(Client& admin, std::int64_t id, const std::string& body) {
  return admin.patchJSON("/api/admin/users/" + std::to_string(id), body);
}

bool waitFor(const std::function<bool()>& done, Clock::duration within = 30s) {
  // The condition is tested before the clock, so it runs at least once, and a state reached just
  // at the deadline still counts as success. Between two attempts the loop sleeps 20 ms.
  for (const auto deadline = Clock::now() + within; !done(); std::this_thread::sleep_for(20ms))
    if (Clock::now() > deadline) return false;
  return true;
}

TEST(AccountManagement, PasswordChangeEndsTheOtherSessionsAndKeepsThisOneAndTheTokens) {
  E2E_REQUIRE_ENV();
  Service svc;
  const TestUser u = svc.createUser("pat", "old password");
  Client here = loggedIn(svc, u);
  Client other = loggedIn(svc, u);
  // Made before the password changes, so that the last checks can show that it outlives the change
  // while the other session does not.
  const std::string secret = newToken(here);

  // Refused: the rules of signup, a wrong current password, a token.
  expectErr(here.postJSON("/api/password", R"({"current":"old password","new":"short"})"), 400,
            "password must be at least 8 characters");
  // The new password is acceptable here, so the 403 can only come from the wrong current one.
  expectErr(here.postJSON("/api/password", R"({"current":"not it","new":"new password"})"), 403, "wrong password");
  expectErr(svc.client().post("/api/password", R"({"current":"old password","new":"new password"})",
                              {{"Authorization", "Bearer " + secret}, {"Content-Type", "application/json"}}),
            401, "authentication required");
  EXPECT_EQ(other.get("/api/me").status, 200) << "a refused change ends nothing";

  const auto changed = here.postJSON("/api/password", R"({"current":"old password","new":"new password"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(here.get("/api/me").status, 200);
  EXPECT_EQ(other.get("/api/me").status, 401);
  EXPECT_EQ(withToken(svc, secret, "/api/me").status, 200);
  // New clients are used for both logins, so no cookie from before can influence the answers.
  expectErr(svc.client().postJSON("/api/login", loginBody("pat", "old password")), 401, "invalid username or password");
  EXPECT_EQ(svc.client().postJSON("/api/login", loginBody("pat", "new password")).status, 200);
}

TEST(AccountManagement, SessionsAreListedByIdAndEndedOneByOneOrAllButThisOne) {
  E2E_REQUIRE_ENV();
  Service svc;
  const TestUser u = svc.createUser("sam", "sam password");
  // Three logins give three rows for one user: "one" asks, "two" is ended by its id, and "three"
  // is left for revoke-others.
  Client one = loggedIn(svc, u), two = loggedIn(svc, u), three = loggedIn(svc, u);
  Client stranger = svc.client();
  svc.signIn(stranger, "stranger");

  const auto listed = one.get("/api/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The parsed value needs a name of its own: sessions below is a reference into it and would
  // dangle if it came from a temporary.
  const json::value listedJSON = parsed(listed);
  const auto& sessions = listedJSON.at("sessions").as_array();
  // The stranger is signed in as well, so a count of three also shows that the list holds only the
  // asker's sessions.
  ASSERT_EQ(sessions.size(), 3u);
  int current = 0;
  for (const auto& s : sessions) {
    const auto& o = s.as_object();
    // Exactly id, created_at, expires_at and current; a fifth member, for example the token, would
    // fail here.
    EXPECT_EQ(o.size(), 4u) << json::serialize(o);
    EXPECT_TRUE(o.at("id").is_int64());
    EXPECT_TRUE(o.at("created_at").is_string() && o.at("expires_at").is_string());
    if (o.at("current").as_bool()) ++current;
    EXPECT_EQ(listed.body.find(*two.cookie("quorvel_session")), std::string::npos) << "no secret is listed";
  }
  EXPECT_EQ(current, 1);

  // "two" is the session whose id the database gives its token.
  const std::string twoID = *svc.sql().value("SELECT id FROM sessions WHERE token = $1",
                                             {*two.cookie("quorvel_session")});
  // Somebody else's session gets the same 404 as an id without a row and as one that is not a
  // number, so the answer does not tell whether the id exists.
  expectErr(stranger.del("/api/sessions/" + twoID), 404, "session not found");
  expectErr(one.del("/api/sessions/999999"), 404, "session not found");
  expectErr(one.del("/api/sessions/x"), 404, "session not found");
  EXPECT_EQ(two.get("/api/me").status, 200);
  EXPECT_EQ(one.del("/api/sessions/" + twoID).status, 200);
  EXPECT_EQ(two.get("/api/me").status, 401);

  const auto others = one.post("/api/sessions/revoke-others", "");
  EXPECT_EQ(others.status, 200);
  // Of the three sessions, "two" has already ended and "one" is asking, which leaves one to
  // revoke.
  EXPECT_EQ(others.body, "{\"revoked\":1}\n");
  EXPECT_EQ(three.get("/api/me").status, 401);
  EXPECT_EQ(one.get("/api/me").status, 200);
  EXPECT_EQ(stranger.get("/api/me").status, 200) << "another user's sessions stay";

  // Ending the session that asks signs it out and clears its cookie.
  const std::string oneID = *svc.sql().value("SELECT id FROM sessions WHERE token = $1",
                                             {*one.cookie("quorvel_session")});
  const auto self = one.del("/api/sessions/" + oneID);
  EXPECT_EQ(self.status, 200);
  EXPECT_FALSE(self.all("Set-Cookie").empty());
  EXPECT_EQ(one.get("/api/me").status, 401);
}

TEST(AccountManagement, DisablingEndsAccessAndUnpublishingTakesTheArtifactsOffTheirHostsOnEveryInstance) {
  E2E_REQUIRE_ENV();
  struct Case {
    const char* name;
    const char* body;
    int hostStatus;
  };
  // Both cases end the user's own access. They differ in the artifact hosts, which go on answering
  // 200 in the first case and turn to 404 in the second.
  for (const Case tc : {Case{"served on", R"({"disabled":true})", 200},
                        Case{"unpublished", R"({"disabled":true,"unpublish":true})", 404}}) {
    SCOPED_TRACE(tc.name);
    Service svc;
    ServiceOptions o2;
    // Sharing the database and the data directory makes the second process another instance of the
    // same service. It is declared after svc and therefore stops before it.
    o2.databaseURL = svc.databaseURL();
    o2.env["DATA_DIR"] = svc.dataDir();
    Service second(o2);
    Client admin = svc.client();
    svc.signIn(admin, "root", true);
    const TestUser u = svc.createUser("dee", "dee password");
    Client dee = loggedIn(svc, u);
    const std::string secret = newToken(dee);
    const std::string files = upload(dee, "a.txt", "files mode");
    const std::string site = upload(dee, "index.html", "site mode");
    ASSERT_EQ(dee.request("PUT", "/api/artifacts/" + site + "/settings", {{"Content-Type", "application/json"}},
                          R"({"site":true})")
                  .status,
              200);
    // The second instance keeps the site's row once it has served it.
    Client secondSite = second.client(site + "." + second.baseDomain());
    // This must succeed before the user is disabled: otherwise the second instance would hold no
    // earlier state, and the wait below would not show that it gives one up.
    ASSERT_EQ(secondSite.get("/").status, 200);

    const auto disabled = patchUser(admin, u.id, tc.body);
    ASSERT_EQ(disabled.status, 200) << disabled.body;
    const json::value disabledJSON = parsed(disabled);
    const auto& rec = disabledJSON.at("user").as_object();
    EXPECT_EQ(rec.at("disabled").as_bool(), true);
    // The expected host status doubles as the flag: 404 is wanted exactly in the case that
    // unpublishes.
    EXPECT_EQ(rec.at("unpublished").as_bool(), tc.hostStatus == 404);
    EXPECT_EQ(dee.get("/api/me").status, 401);
    EXPECT_EQ(withToken(svc, secret, "/api/me").status, 401);
    expectErr(svc.client().postJSON("/api/login", loginBody("dee", "dee password")), 401,
              "invalid username or password");
    // The rows themselves are gone, so enabling the user later cannot bring an old session or
    // token back to life.
    EXPECT_EQ(svc.sql().value("SELECT count(*) FROM sessions WHERE user_id = $1", {std::to_string(u.id)}), "0");
    EXPECT_EQ(svc.sql().value("SELECT count(*) FROM api_tokens WHERE user_id = $1", {std::to_string(u.id)}), "0");
    // The instance that handled the change must answer correctly at once, without waiting; only
    // the other one is given time.
    EXPECT_EQ(svc.client(files + "." + svc.baseDomain()).get("/a.txt").status, tc.hostStatus);
    // The other instance learns of it from the row channel.
    EXPECT_TRUE(waitFor([&] { return secondSite.get("/").status == tc.hostStatus; }));

    const auto enabled = patchUser(admin, u.id, R"({"disabled":false})");
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    // Enabling also lifts the unpublishing, though the request names only "disabled"; the hosts
    // answer 200 again in both cases.
    EXPECT_EQ(parsed(enabled).at("user").at("unpublished").as_bool(), false);
    EXPECT_EQ(svc.client().postJSON("/api/login", loginBody("dee", "dee password")).status, 200);
    EXPECT_EQ(svc.client(files + "." + svc.baseDomain()).get("/a.txt").status, 200);
    EXPECT_TRUE(waitFor([&] { return secondSite.get("/").status == 200; }));
  }
}

TEST(AccountManagement, TheFullRecordAndPromotionAndTheRefusals) {
  E2E_REQUIRE_ENV();
  Service svc;
  Client admin = svc.client();
  const TestUser root = svc.signIn(admin, "root", true);
  Client member = svc.client();
  const TestUser m = svc.signIn(member, "member");
  upload(member, "a.txt", "12345");

  // The single record carries more than the list does: here quota, artifact count, last login and
  // the disabled flag are read from it.
  const auto got = admin.get("/api/admin/users/" + std::to_string(m.id));
  ASSERT_EQ(got.status, 200) << got.body;
  const json::value gotJSON = parsed(got);
  const auto& rec = gotJSON.at("user").as_object();
  EXPECT_EQ(rec.at("username").as_string(), "member");
  // The upload "12345" is five bytes in one artifact.
  EXPECT_EQ(rec.at("used_bytes").as_int64(), 5);
  EXPECT_EQ(rec.at("artifact_count").as_int64(), 1);
  // Null means that no override is set and the default quota applies.
  EXPECT_TRUE(rec.at("quota_bytes").is_null());
  // The member came in through signIn and not through the login route, and the record shows no
  // login.
  EXPECT_TRUE(rec.at("last_login_at").is_null());
  EXPECT_EQ(rec.at("disabled").as_bool(), false);
  // The list keeps its members.
  const auto list = parsed(admin.get("/api/admin/users")).at("users").as_array();
  // Five members for each user, although the single record has more: the fields added there must
  // not appear in the list.
  for (const auto& u : list) EXPECT_EQ(u.as_object().size(), 5u) << json::serialize(u);

  const std::string rootPath = "/api/admin/users/" + std::to_string(root.id);
  struct Refusal {
    const char* name;
    // Each request is wrapped in a function so that it is sent inside the loop, under its own
    // trace, and not while the table is being built.
    std::function<HttpResponse()> send;
    int status;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"disable self", [&] { return admin.patchJSON(rootPath, R"({"disabled":true})"); }, 403,
       "administrators cannot disable, demote or remove themselves"},
      {"demote self", [&] { return admin.patchJSON(rootPath, R"({"is_admin":false})"); }, 403,
       "administrators cannot disable, demote or remove themselves"},
      {"remove self", [&] { return admin.del(rootPath); }, 403,
       "administrators cannot disable, demote or remove themselves"},
      {"no such user", [&] { return patchUser(admin, 999999, R"({"disabled":true})"); }, 404, "user not found"},
      {"no such user to remove", [&] { return admin.del("/api/admin/users/999999"); }, 404, "user not found"},
      {"unpublish alone", [&] { return patchUser(admin, m.id, R"({"unpublish":true})"); }, 400,
       "unpublish goes with \"disabled\": true"},
      {"negative quota", [&] { return patchUser(admin, m.id, R"({"quota_bytes":-1})"); }, 400,
       "quota_bytes must be a number of bytes from 0, or null for the default"},
      {"not an administrator", [&] { return patchUser(member, m.id, R"({"quota_bytes":1})"); }, 403,
       "admin access required"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    expectErr(r.send(), r.status, r.error);
  }
  // The two booleans are joined as text, so "truefalse" means still an administrator and not
  // disabled: none of the refused requests against root left a mark.
  EXPECT_EQ(
      svc.sql().value("SELECT is_admin::text || disabled::text FROM users WHERE id = $1", {std::to_string(root.id)}),
      "truefalse");

  // Promoted, the member may demote the first administrator, who is no
  // longer the last; demoted again by them, the member is an ordinary user.
  ASSERT_EQ(patchUser(admin, m.id, R"({"is_admin":true})").status, 200);
  // The member has not signed in again. The session opened before the promotion has the new right
  // at once, and loses it just as quickly after the demotion below.
  EXPECT_EQ(member.get("/api/admin/users").status, 200);
  ASSERT_EQ(patchUser(admin, m.id, R"({"is_admin":false})").status, 200);
  expectErr(member.get("/api/admin/users"), 403, "admin access required");
}

// Changes to accounts take turns: a change that waited while the only
// other active administrator was demoted is refused, so one is always left.
TEST(AccountManagement, TheLastActiveAdministratorIsNeverRemoved) {
  E2E_REQUIRE_ENV();
  Service svc;
  Client first = svc.client();
  const TestUser a = svc.signIn(first, "ada", true);
  Client secondAdmin = svc.client();
  const TestUser b = svc.signIn(secondAdmin, "bob", true);
  constexpr const char* kLock = "SELECT pg_advisory_lock(107083960249971)";  // "admins", as the service takes it
  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "removal" : "disable");
    // An advisory lock taken this way belongs to the database session, so it is held on a
    // connection of its own. PostgreSQL lets it block the service's transaction-level lock on the
    // same key.
    e2e::Sql holder(svc.databaseURL());
    holder.exec(kLock);
    std::optional<HttpResponse> answer;
    // The request blocks until the lock is released, so it runs in a thread. That thread has its
    // own client with the first administrator's token, and it writes answer, which is read only
    // after join().
    std::thread change([&] {
      Client c = svc.client();
      c.setCookie("quorvel_session", a.token);
      answer = removal ? c.del("/api/admin/users/" + std::to_string(b.id))
                       : c.patchJSON("/api/admin/users/" + std::to_string(b.id), R"({"disabled":true})");
    });
    // The demotion below must not happen before the request is waiting for the lock. If it came
    // earlier, the asker would already be no administrator and would be turned away for that
    // reason, not by the rule tested here.
    ASSERT_TRUE(waitFor([&] {
      return svc.sql().value(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event = 'advisory' AND query LIKE '%pg_advisory_xact_lock%'") == "1";
    }));
    // Meanwhile the one who asks stops being an administrator.
    svc.sql().exec("UPDATE users SET is_admin = false WHERE id = $1", {std::to_string(a.id)});
    // Now the waiting change goes on. The asker has been demoted in the meantime, so the target is
    // the only active administrator left.
    holder.exec("SELECT pg_advisory_unlock_all()");
    change.join();
    ASSERT_TRUE(answer);
    // A 409 shows that the state was judged after the wait; going by what held when the request
    // arrived, there were two administrators and the change would have been allowed.
    expectErr(*answer, 409, "the last active administrator cannot be disabled, demoted or removed");
    EXPECT_EQ(svc.sql().value("SELECT count(*) FROM users WHERE is_admin AND NOT disabled"), "1");
    // The next round needs the asker to be an administrator again; the target still is one,
    // because the change was refused.
    svc.sql().exec("UPDATE users SET is_admin = true WHERE id = $1", {std::to_string(a.id)});
  }
}

TEST(AccountManagement, AQuotaOverrideIsWhatEveryFigureAndCheckUses) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["USER_QUOTA_BYTES"] = "1000";
  Service svc(o);
  Client admin = svc.client();
  svc.signIn(admin, "root", true);
  Client c = svc.client();
  const TestUser u = svc.signIn(c, "quinn");
  // Uses 600 of the 1000 bytes, so that a second file of the same size would need 1200 and is
  // refused below, but fits once the limit is 5000.
  const std::string id = upload(c, "a.txt", std::string(600, 'a'));
  const std::string add = "/api/artifacts/" + id + "/files?path=b.txt";
  const auto quota = [&] { return parsed(c.get("/api/quota")).as_object(); };

  EXPECT_EQ(quota().at("limit_bytes").as_int64(), 1000);
  EXPECT_EQ(c.post(add, std::string(600, 'b'), {{"Content-Type", "text/plain"}}).status, 413);

  ASSERT_EQ(patchUser(admin, u.id, R"({"quota_bytes":5000})").status, 200);
  EXPECT_EQ(quota().at("limit_bytes").as_int64(), 5000);
  // 5000 less the 600 bytes stored; the refused upload has added nothing.
  EXPECT_EQ(quota().at("remaining_bytes").as_int64(), 4400);
  // Without HISTORY_BYTES_PER_USER the history limit follows the user's quota.
  EXPECT_EQ(parsed(c.get("/api/usage")).at("history_limit_bytes").as_int64(), 5000);
  // 5000 bytes divided by 1024 is 4.88, shown as 4.9 KB.
  EXPECT_NE(c.get("/").body.find("4.9 KB"), std::string::npos) << "the dashboard shows the user's quota";
  EXPECT_EQ(c.post(add, std::string(600, 'b'), {{"Content-Type", "text/plain"}}).status, 200);
  // A deploy is held to it too.
  const std::string boundary = "----quota-7f2c";
  // A multipart body written by hand: every line ends in CR LF, an empty line separates the part's
  // header from its content, and the closing boundary has two more dashes.
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"big.txt\"; filename=\"b\"\r\n\r\n" +
                           std::string(4500, 'c') + "\r\n--" + boundary + "--\r\n";
  const auto deploy = c.post("/api/artifacts/" + id + "/deploy", form,
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(deploy.status, 200) << deploy.body;
  // The deploy replaces the two files of 1200 bytes in all, so usage is the new 4500 and not 5700.
  EXPECT_EQ(quota().at("used_bytes").as_int64(), 4500);
  // 4500 and 600 make 5100, which is 100 more than the override allows.
  const auto over = c.post("/api/artifacts?path=c.txt", std::string(600, 'd'), {{"Content-Type", "text/plain"}});
  EXPECT_EQ(over.status, 413);
  EXPECT_NE(over.body.find("of 4.9 KB used"), std::string::npos) << over.body;

  // Back to the default: over it, nothing more is stored.
  ASSERT_EQ(patchUser(admin, u.id, R"({"quota_bytes":null})").status, 200);
  EXPECT_EQ(quota().at("limit_bytes").as_int64(), 1000);
  // 1000 less 4500: the remaining amount goes below zero instead of stopping there, and the files
  // already stored stay.
  EXPECT_EQ(quota().at("remaining_bytes").as_int64(), -3500);
  EXPECT_EQ(parsed(c.get("/api/usage")).at("history_limit_bytes").as_int64(), 1000);
  // While usage is over the limit, even a single byte is refused.
  EXPECT_EQ(c.post("/api/artifacts?path=d.txt", "x", {{"Content-Type", "text/plain"}}).status, 413);
  EXPECT_TRUE(parsed(admin.get("/api/admin/users/" + std::to_string(u.id))).at("user").at("quota_bytes").is_null());
}

TEST(AccountManagement, RemovingAUserTakesTheirRowsFoldersAndSignupLink) {
  E2E_REQUIRE_ENV();
  Service svc;
  Client admin = svc.client();
  svc.signIn(admin, "root", true);
  // The user has to come from a real signup link, because the row of the link that was used must
  // disappear with the account.
  const std::string code = e2e::randomHex(64);
  svc.sql().exec("INSERT INTO signup_tokens(token) VALUES ($1)", {code});
  Client c = svc.client();
  const auto signup = c.postJSON(
      "/api/signup", json::serialize(json::object{{"code", code}, {"username", "rex"}, {"password", "rex password"}}));
  ASSERT_EQ(signup.status, 201) << signup.body;
  // A user's id is a number in the answer, so idOf, which looks for a quoted one, would find
  // nothing.
  const std::int64_t id = parsed(signup).at("user").at("id").as_int64();
  const std::string secret = newToken(c);
  const std::string a = upload(c, "a.txt", "aaa");
  const std::string b = upload(c, "b.txt", "bbb");
  const fs::path artifacts = fs::path(svc.dataDir()) / "artifacts";
  // Without this the check after the removal would also pass if the folders had never been there.
  ASSERT_TRUE(fs::exists(artifacts / a) && fs::exists(artifacts / b));

  const auto removed = admin.del("/api/admin/users/" + std::to_string(id));
  EXPECT_EQ(removed.status, 200) << removed.body;
  // Each entry is a table with its condition, put behind "SELECT count(*) FROM"; the id is the one
  // parameter.
  for (const char* table : {"users WHERE id = $1", "sessions WHERE user_id = $1", "api_tokens WHERE user_id = $1",
                            "artifacts WHERE owner_id = $1"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(svc.sql().value(std::string("SELECT count(*) FROM ") + table, {std::to_string(id)}), "0");
  }
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM signup_tokens WHERE token = $1", {code}), "0");
  // No folder is still waiting for removal once the answer has arrived, so both folders can be
  // checked right away.
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM folder_removals"), "0");
  EXPECT_FALSE(fs::exists(artifacts / a) || fs::exists(artifacts / b));
  EXPECT_EQ(withToken(svc, secret, "/api/me").status, 401);
  // The new name "rex2" leaves the code as the only possible reason for the refusal.
  expectErr(svc.client().postJSON(
                "/api/signup",
                json::serialize(json::object{{"code", code}, {"username", "rex2"}, {"password", "rex password"}})),
            400, "invalid or already used signup code");
}

using e2e::FaultsBinary;

TEST(AccountManagement, ARemovalKilledBetweenItsCommitAndItsFoldersIsFinishedAfterTheRestart) {
  E2E_REQUIRE_ENV();
  FaultsBinary faults;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/quorvel-remove-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path signal = fs::path(tmpl) / "reached";
  ServiceOptions o;
  o.env["INSTANCE_LEASE_SECONDS"] = "3";
  o.env["QUORVEL_PAUSE_AT"] = "user-delete-committed";
  o.env["QUORVEL_PAUSE_SIGNAL"] = signal.string();
  Service svc(o);
  Client admin = svc.client();
  svc.signIn(admin, "root", true);
  Client c = svc.client();
  const TestUser u = svc.signIn(c, "kim");
  const std::string id = upload(c, "a.txt", "aaa");
  const fs::path folder = fs::path(svc.dataDir()) / "artifacts" / id;
  ASSERT_TRUE(fs::exists(folder));

  // The service pauses inside this request and is then killed, so it has to be sent from another
  // thread while this one looks at the state in between.
  std::thread removal([&] {
    Client r = svc.client();
    r.setCookie("quorvel_session", *admin.cookie("quorvel_session"));
    // An exception that leaves a thread's function ends the whole test program, and the broken
    // connection may well raise one.
    try {
      r.del("/api/admin/users/" + std::to_string(u.id));
    } catch (...) {
      // Killed before it answers.
    }
  });
  // The signal file appears when the pause point is reached, which is after the commit and before
  // the folders are deleted.
  ASSERT_TRUE(waitFor([&] { return fs::exists(signal); }));
  // Committed: no row, the folder still there, named for removal and not served.
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM artifacts WHERE id = $1", {id}), "0");
  EXPECT_TRUE(fs::exists(folder));
  // This row is what a later start can go by, since the artifact's own row is already gone.
  EXPECT_EQ(svc.sql().value("SELECT artifact_id::text FROM folder_removals"), id);
  EXPECT_EQ(svc.client(id + "." + svc.baseDomain()).get("/a.txt").status, 404);
  // SIGKILL cannot be caught, so the process gets no chance to finish the folders on its way out.
  svc.signal(SIGKILL);
  ASSERT_TRUE(svc.waitExit(30s).has_value());
  // Joined only after the process has ended, because until then the paused request might never
  // return.
  removal.join();

  svc.start();
  // The log line says that the removal is finished, so the folders are looked at only after it.
  EXPECT_TRUE(svc.waitForLine("recovery: folders of removed artifact " + id + " removed", 30s)) << svc.log();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(fs::path(svc.dataDir()) / "versions" / id));
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM folder_removals"), "0");
  fs::remove_all(tmpl);
}

TEST(AccountManagement, SignupLinksMayExpireAndTheDetailsSayWhoUsedEach) {
  E2E_REQUIRE_ENV();
  Service svc;
  Client admin = svc.client();
  svc.signIn(admin, "root", true);

  expectErr(admin.postJSON("/api/admin/signup-links", R"({"expires_in_days":0})"), 400,
            "expires_in_days must be from 1 to 3650, or null for no expiry");
  const auto made = admin.postJSON("/api/admin/signup-links", R"({"expires_in_days":2})");
  ASSERT_EQ(made.status, 201) << made.body;
  const json::value madeJSON = parsed(made);
  const auto& answer = madeJSON.as_object();
  // A link's answer keeps to three members even when an expiry was asked for; the date is in the
  // details list.
  EXPECT_EQ(answer.size(), 3u) << "the answer keeps its members: " << made.body;
  const std::string expiring(answer.at("token").as_string());
  const std::string forever(parsed(admin.postJSON("/api/admin/signup-links", "{}")).at("token").as_string());
  const std::string used(parsed(admin.postJSON("/api/admin/signup-links", "{}")).at("token").as_string());
  // Each signup uses a new client, so the session of one new account is not carried into the next
  // attempt.
  const auto signup = [&](const std::string& code, const std::string& name) {
    return svc.client().postJSON(
        "/api/signup", json::serialize(json::object{{"code", code}, {"username", name}, {"password", "a password"}}));
  };
  ASSERT_EQ(signup(used, "una").status, 201);

  // Expired: refused as a used link, on the page as at signup.
  svc.sql().exec("UPDATE signup_tokens SET expires_at = now() - interval '1 second' WHERE token = $1", {expiring});
  expectErr(signup(expiring, "eve"), 400, "invalid or already used signup code");
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM users WHERE username = 'eve'"), "0");
  // The open link's page must differ from the expired one. Without this, the equality below would
  // also hold if every code got the same page.
  EXPECT_NE(svc.client().get("/signup?code=" + forever).body, svc.client().get("/signup?code=" + expiring).body);
  EXPECT_EQ(svc.client().get("/signup?code=" + expiring).body, svc.client().get("/signup?code=" + used).body);

  const auto details = admin.get("/api/admin/signup-links/details");
  ASSERT_EQ(details.status, 200) << details.body;
  // Counts the links that were recognized, because a loop over a list that lacks one of them would
  // otherwise pass without a word.
  int seen = 0;
  const json::value detailsJSON = parsed(details);
  for (const auto& l : detailsJSON.at("links").as_array()) {
    const auto& o = l.as_object();
    const std::string token(o.at("token").as_string());
    if (token == expiring) {
      EXPECT_TRUE(o.at("expired").as_bool());
      EXPECT_TRUE(o.at("expires_at").is_string());
      EXPECT_TRUE(o.at("used_by").is_null());
      ++seen;
    } else if (token == forever) {
      EXPECT_FALSE(o.at("expired").as_bool());
      EXPECT_TRUE(o.at("expires_at").is_null());
      ++seen;
    } else if (token == used) {
      EXPECT_EQ(o.at("used_by").at("username").as_string(), "una");
      EXPECT_TRUE(o.at("used_at").is_string());
      ++seen;
    }
  }
  EXPECT_EQ(seen, 3);
  // The specified list keeps its rows' members.
  const json::value listJSON = parsed(admin.get("/api/admin/signup-links"));
  // Six members for each link: the expiry and the user shown in the details must not appear here.
  for (const auto& l : listJSON.at("links").as_array()) EXPECT_EQ(l.as_object().size(), 6u) << json::serialize(l);
}

TEST(AccountManagement, TwoInstancesSweepingAtOnceDeleteEachExpiredSessionOnce) {
  E2E_REQUIRE_ENV();
  e2e::TestDatabase db;
  {
    // The schema, made by a first start.
    ServiceOptions o;
    o.databaseURL = db.url();
    // This instance stops at the end of the block, before the expired rows exist, so it cannot
    // sweep any of them and upset the count.
    Service schema(o);
  }
  e2e::Sql sql(db.url());
  const std::string owner = *sql.value("INSERT INTO users(username, password_hash) VALUES ('old', 'x') RETURNING id");
  constexpr int kExpired = 12000;  // more than one batch of each sweep
  // One statement makes all the rows, and the md5 of each number from 1 to 12000 gives every
  // session its own token.
  sql.exec(
      "INSERT INTO sessions(token, user_id, expires_at) SELECT md5(g::text), $1, now() - interval '1 hour' "
      "FROM generate_series(1, " +
          std::to_string(kExpired) + ") g",
      {owner});
  sql.exec("INSERT INTO sessions(token, user_id, expires_at) VALUES ('live', $1, now() + interval '1 day')", {owner});

  ServiceOptions o;
  o.databaseURL = db.url();
  o.env["SESSION_SWEEP_MINUTES"] = "1";
  // The first constructor does not wait until its instance listens, so both start close together
  // and their sweeps can overlap.
  o.waitForListening = false;
  Service a(o), b(o);
  ASSERT_TRUE(a.waitForLine("session sweep: ", 60s)) << a.log();
  ASSERT_TRUE(b.waitForLine("session sweep: ", 60s)) << b.log();
  const auto deleted = [](const Service& s) {
    for (const auto& m : s.messages())
      if (m.starts_with("session sweep: ")) return std::stoll(m.substr(15));
    return -1LL;
  };
  // The sum shows both kinds of error: a session counted by both instances would raise it above
  // 12000, and one that neither counted would leave it below.
  EXPECT_EQ(deleted(a) + deleted(b), kExpired) << a.log() << b.log();
  EXPECT_EQ(sql.value("SELECT string_agg(token, ',') FROM sessions"), "live");
}

}  // namespace

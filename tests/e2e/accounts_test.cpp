// Accounts against the running service: login and its cookie, logout,
// session expiry and lookup failures, signup with invitation codes, the
// administrators' API, and the refusal of cross-origin browser writes.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::HttpResponse;
using e2e::Service;
using e2e::ServiceOptions;

// A JSON string literal for the request bodies the tests send.
std::string js(const std::string& s) {
  std::string out = "\"";
  // The bytes are read as unsigned because plain char may be signed; the bytes of an é would then
  // be negative and be taken for controls.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // Six characters and the terminating NUL fit into the eight bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string loginBody(const std::string& name, const std::string& password) {
  return "{\"username\":" + js(name) + ",\"password\":" + js(password) + "}";
}

std::string signupBody(const std::string& code, const std::string& name, const std::string& password) {
  return "{\"code\":" + js(code) + ",\"username\":" + js(name) + ",\"password\":" + js(password) + "}";
}

std::string errBody(const std::string& message) { return "{\"error\":" + js(message) + "}\n"; }

// The exact text of a user answer, with its order of members and the final line feed. Tests
// compare whole bodies with it, so an additional field or another order fails.
std::string userBody(std::int64_t id, const std::string& name, bool admin) {
  return "{\"user\":{\"id\":" + std::to_string(id) + ",\"username\":" + js(name) +
         ",\"is_admin\":" + (admin ? "true" : "false") + "}}\n";
}

void expectErr(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, errBody(message));
  // The content type is checked here for every refusal, so the tests need not repeat it.
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

// An open signup code, straight into the database.
std::string newCode(Service& svc, bool admin = false) {
  std::string code = e2e::randomHex(64);
  // Parameters travel as text, so the flag is given as the word that PostgreSQL reads as a
  // boolean.
  svc.sql().exec("INSERT INTO signup_tokens(token, is_admin) VALUES ($1, $2)", {code, admin ? "true" : "false"});
  return code;
}

bool codeOpen(Service& svc, const std::string& code) {
  // PostgreSQL writes a true boolean as "t". A code without a row yields no value, which is
  // unequal to "t", so a revoked code counts as not open.
  return svc.sql().value("SELECT used_by IS NULL FROM signup_tokens WHERE token = $1", {code}) == "t";
}

std::int64_t userID(Service& svc, const std::string& name) {
  // value() throws when there is no such user, so a wrong name stops the test instead of giving an
  // id that looks real.
  return std::stoll(svc.sql().value("SELECT id FROM users WHERE username = $1", {name}).value());
}

// Seconds since the epoch of an IMF-fixdate ("Tue, 10 Jun 2025 08:00:00 GMT").
std::optional<long long> parseHttpDate(const std::string& s) {
  struct tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where its format ends, so text left over after GMT must be refused separately.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC whatever the machine's time zone; mktime would shift them. The
  // example above gives 1749542400.
  return static_cast<long long>(timegm(&tm));
}

// Group 1 is the token, group 2 the expiry date and group 3 the optional Secure attribute, which
// is unmatched when the cookie lacks it.
const std::regex kSessionCookie(
    R"(quorvel_session=([0-9a-f]{64}); Path=/; Expires=([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT); HttpOnly; (Secure; )?SameSite=Lax)");
const std::string kClearingCookie = "quorvel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
// RFC 3339 with a trimmed fraction and an offset.
const std::regex kTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?(Z|[+-]\d{2}:\d{2}))");

// Tests of this class reach their service through svc(). They use user names that differ from test
// to test and compare row counts with a count taken beforehand, so they also hold when other rows
// are present.
class Accounts : public e2e::ServiceSuite<Accounts> {};

// ---------------------------------------------------------------- login

TEST(Login, CookieHeaderPerScheme) {
  E2E_REQUIRE_ENV();
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    ServiceOptions o;
    o.env["PUBLIC_SCHEME"] = scheme;
    Service svc(o);
    auto u = svc.createUser("alice", "secret123");
    auto c = svc.client();
    // Taken before the request, so the expiry can be later than this time plus 720 hours, but only
    // by as long as the login takes.
    const auto before = std::chrono::system_clock::now();
    auto r = c.postJSON("/api/login", loginBody("alice", "secret123"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, userBody(u.id, "alice", false));

    const auto cookies = r.all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    std::smatch m;
    // The match refers into cookies[0], so cookies must live as long as m is read.
    ASSERT_TRUE(std::regex_match(cookies[0], m, kSessionCookie)) << cookies[0];
    // Secure is wanted with https and must be absent with http.
    EXPECT_EQ(m[3].matched, scheme == "https") << cookies[0];
    const std::string token = m[1];

    // The cookie expires when the session row does, 720 hours from now.
    auto expires = parseHttpDate(m[2]);
    ASSERT_TRUE(expires.has_value()) << m[2];
    const long long wanted = std::chrono::duration_cast<std::chrono::seconds>(
                                 (before + std::chrono::hours(720)).time_since_epoch())
                                 .count();
    // The five seconds allow for the time the login itself takes and for the whole seconds of the
    // date.
    EXPECT_NEAR(static_cast<double>(*expires), static_cast<double>(wanted), 5.0);
    // The cookie's date has no fraction, so the row's time is rounded down before the two are
    // compared; then they must be equal to the second.
    EXPECT_EQ(svc.sql().value("SELECT floor(extract(epoch FROM expires_at))::bigint FROM sessions WHERE token = $1",
                              {token}),
              std::to_string(*expires));

    EXPECT_EQ(c.get("/api/me").body, userBody(u.id, "alice", false));
  }
}

TEST_F(Accounts, LoginRefusalsAreIdentical) {
  svc().createUser("Dora", "right-password");
  struct Case {
    const char* name;
    std::string body;
  };
  // Two cases have a wrong name or password, three differ only in letter case or a trailing blank,
  // and one has no fields. All must get the same answer, so that it does not tell whether a name
  // exists.
  const Case cases[] = {
      {"unknown name", loginBody("nobody", "right-password")},
      {"wrong password", loginBody("Dora", "wrong-password")},
      {"name in other case", loginBody("dora", "right-password")},
      {"name with trailing blank", loginBody("Dora ", "right-password")},
      {"password with trailing blank", loginBody("Dora", "right-password ")},
      {"empty object", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = svc().client();
    auto r = client.postJSON("/api/login", c.body);
    expectErr(r, 401, "invalid username or password");
    EXPECT_FALSE(r.has("Set-Cookie"));
  }
  // A body that is not JSON is a different matter from wrong credentials: it gets 400 and the
  // parser's message.
  auto notJson = svc().client().postJSON("/api/login", "username=Dora");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_TRUE(notJson.body.starts_with("{\"error\":\"invalid JSON body: ")) << notJson.body;

  // The correct pair still works after all the refusals, so they came from the bodies and not from
  // a broken account.
  EXPECT_EQ(svc().client().postJSON("/api/login", loginBody("Dora", "right-password")).status, 200);
}

// ---------------------------------------------------------------- sessions

TEST_F(Accounts, LogoutEndsOnlyItsSession) {
  auto anonymous = svc().client();
  auto r = anonymous.request("POST", "/api/logout");
  EXPECT_EQ(r.status, 200);
  // The value of "ok" is the string "true" and not a boolean. A logout without a session answers
  // like any other and sends the clearing cookie too.
  EXPECT_EQ(r.body, "{\"ok\":\"true\"}\n");
  EXPECT_EQ(r.all("Set-Cookie"), std::vector<std::string>{kClearingCookie});

  auto u = svc().createUser("erin", "erin-password");
  auto laptop = svc().client();
  auto phone = svc().client();
  ASSERT_EQ(laptop.postJSON("/api/login", loginBody("erin", "erin-password")).status, 200);
  ASSERT_EQ(phone.postJSON("/api/login", loginBody("erin", "erin-password")).status, 200);
  // Kept now because the logout tells the client to drop its cookie, and the token is needed
  // afterwards to try it again.
  const std::string laptopToken = laptop.cookie("quorvel_session").value();
  ASSERT_NE(laptopToken, phone.cookie("quorvel_session").value());

  auto out = laptop.request("POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.all("Set-Cookie"), std::vector<std::string>{kClearingCookie});
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM sessions WHERE token = $1", {laptopToken}), "0");

  auto replay = svc().client();
  // A cookie deleted in the browser proves nothing about the service. Sending the old token from
  // another client shows that the session itself has ended, while the phone's goes on.
  replay.setCookie("quorvel_session", laptopToken);
  expectErr(replay.get("/api/me"), 401, "authentication required");
  EXPECT_EQ(phone.get("/api/me").body, userBody(u.id, "erin", false));
}

TEST_F(Accounts, SessionLookup) {
  auto c = svc().client();
  auto u = svc().signIn(c, "frank");
  const std::string good = u.token;
  // It has the length and the characters of a real token, so it is refused for being unknown and
  // not for its form.
  const std::string bad(64, '0');
  struct Case {
    const char* name;
    e2e::HeaderList headers;
    int status;
  };
  // The first cookie of the right name decides, within one header as well as across two: a good
  // token behind a bad one gives 401, and a bad one behind a good one does no harm.
  const Case cases[] = {
      {"no cookie", {}, 401},
      {"empty value", {{"Cookie", "quorvel_session="}}, 401},
      {"valid", {{"Cookie", "quorvel_session=" + good}}, 200},
      {"among others", {{"Cookie", "a=1; quorvel_session=" + good + "; b=2"}}, 200},
      {"unknown token", {{"Cookie", "quorvel_session=" + bad}}, 401},
      {"first of two counts (bad first)", {{"Cookie", "quorvel_session=" + bad + "; quorvel_session=" + good}}, 401},
      {"first of two counts (good first)", {{"Cookie", "quorvel_session=" + good + "; quorvel_session=" + bad}}, 200},
      {"first across headers", {{"Cookie", "quorvel_session=" + bad}, {"Cookie", "quorvel_session=" + good}}, 401},
      {"name is case-sensitive", {{"Cookie", "Quorvel_Session=" + good}}, 401},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new client has no cookies of its own, so the request carries exactly the headers of the
    // case.
    auto fresh = svc().client();
    auto r = fresh.get("/api/me", k.headers);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r.body, userBody(u.id, "frank", false));
    } else {
      EXPECT_EQ(r.body, errBody("authentication required"));
    }
  }

  // The row is read on every request: a change to the user shows at once,
  // and an expired row counts as no session.
  svc().sql().exec("UPDATE users SET is_admin = true WHERE id = $1", {std::to_string(u.id)});
  // The same client with the same cookie, without a new login, already sees the changed flag.
  EXPECT_EQ(c.get("/api/me").body, userBody(u.id, "frank", true));
  svc().sql().exec("UPDATE sessions SET expires_at = now() - interval '1 second' WHERE token = $1", {good});
  expectErr(c.get("/api/me"), 401, "authentication required");
}

TEST(Sessions, ZeroLifetimeIsAlreadyExpired) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  // With no lifetime, the login succeeds and stores a row, but that row has expired by the time of
  // the next request.
  o.env["SESSION_TTL_HOURS"] = "0";
  Service svc(o);
  svc.createUser("gina", "gina-password");
  auto c = svc.client();
  auto r = c.postJSON("/api/login", loginBody("gina", "gina-password"));
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(c.cookie("quorvel_session").has_value());
  expectErr(c.get("/api/me"), 401, "authentication required");
  // The refused request has not deleted the expired row; it is only treated as absent.
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM sessions"), "1");
}

TEST(Sessions, DatabaseDownMeansNoUser) {
  E2E_REQUIRE_ENV();
  // The test stops the database server, so it needs one that nothing else uses.
  e2e::PrivateCluster pg;
  ServiceOptions o;
  o.databaseURL = pg.url();
  Service svc(o);
  auto c = svc.client();
  auto u = svc.signIn(c, "hank", true);
  // The session has to work first, or the 401 below would not be due to the stopped database.
  ASSERT_EQ(c.get("/api/me").status, 200);

  pg.stop();
  expectErr(c.get("/api/me"), 401, "authentication required");
  // The user is an administrator, so a 401 here, and not a 403, shows that the user could not be
  // looked up at all.
  expectErr(c.get("/api/admin/users"), 401, "authentication required");
  // Guarded pages send the browser to the login page instead.
  for (const char* page : {"/", "/admin"}) {
    SCOPED_TRACE(page);
    auto r = c.get(page);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location").value_or(""), "/login");
  }
  // Login cannot look the name up: the same answer as for a wrong password.
  expectErr(svc.client().postJSON("/api/login", loginBody("hank", u.password)), 401, "invalid username or password");
  // Logout never fails.
  EXPECT_EQ(c.request("POST", "/api/logout").status, 200);
  // Nothing of this is logged.
  for (const auto& m : svc.messages())
    EXPECT_TRUE(m.starts_with("listening on") || m.starts_with("=") || m.starts_with(" ")) << m;
  pg.start();
}

// ---------------------------------------------------------------- signup

TEST_F(Accounts, BannerCodeMakesAnAdministrator) {
  auto code = svc().bannerCode();
  ASSERT_TRUE(code.has_value());
  auto c = svc().client();
  auto r = c.postJSON("/api/signup", signupBody(*code, "root", "root-password"));
  ASSERT_EQ(r.status, 201) << r.body;
  // The id is read from the database, because the test cannot know which number the new row
  // received.
  const auto id = userID(svc(), "root");
  EXPECT_EQ(r.body, userBody(id, "root", true));
  const auto cookies = r.all("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(std::regex_match(cookies[0], kSessionCookie)) << cookies[0];
  // The signup has already signed the client in; no login was sent.
  EXPECT_EQ(c.get("/api/me").body, userBody(id, "root", true));

  // One transaction: the code's use carries the account's creation time.
  auto row = svc().sql().exec(
      "SELECT t.used_by, t.used_at = u.created_at FROM signup_tokens t JOIN users u ON u.id = t.used_by "
      "WHERE t.token = $1",
      {*code});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], std::to_string(id));
  EXPECT_EQ(row[0][1], "t");
  // Another name is used, so the refusal must come from the code being used up and not from the
  // name.
  expectErr(svc().client().postJSON("/api/signup", signupBody(*code, "root2", "root-password")), 400,
            "invalid or already used signup code");
}

TEST_F(Accounts, SignupNameAndPasswordRules) {
  const std::string nameRule = "username must be 3-32 chars of [a-zA-Z0-9_.-]";
  const std::string pwRule = "password must be at least 8 characters";
  struct Case {
    const char* name;
    std::string username, password;
    int status;
    std::string error;  // empty for 201
  };
  // Names may have 3 to 32 characters. Passwords are measured in bytes, from 8 to 72: four é of
  // two bytes each are enough, and the 73rd byte makes the hashing fail with 500.
  const Case cases[] = {
      {"2 chars", "ab", "password", 400, nameRule},
      {"3 chars", "abc", "password", 201, ""},
      {"32 chars", std::string(32, 'n'), "password", 201, ""},
      {"33 chars", std::string(33, 'm'), "password", 400, nameRule},
      {"every allowed class", "Az09_.-", "password", 201, ""},
      {"trailing line feed", "linefeed\n", "password", 400, nameRule},
      {"blank inside", "two words", "password", 400, nameRule},
      {"non-ASCII letter", "jos\xc3\xa9", "password", 400, nameRule},
      {"7 bytes", "sevenbytes", "1234567", 400, pwRule},
      {"8 bytes", "eightbytes", "12345678", 201, ""},
      {"four 2-byte characters", "utf8pass", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 201, ""},
      {"72 bytes", "longpass", std::string(72, 'p'), 201, ""},
      {"73 bytes", "toolong", std::string(73, 'p'), 500, "could not hash password"},
      {"bad name is reported before a bad code", "x", "password", 400, nameRule},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // This case sends a bad name together with a bad code. The answer must be about the name,
    // which shows that it is checked first.
    const std::string code = k.username == "x" ? "no-such-code" : newCode(svc());
    auto r = svc().client().postJSON("/api/signup", signupBody(code, k.username, k.password));
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 201) {
      // Accounts made with an ordinary code must not be administrators, hence the false.
      EXPECT_EQ(r.body, userBody(userID(svc(), k.username), k.username, false));
      // The password as sent logs in.
      EXPECT_EQ(svc().client().postJSON("/api/login", loginBody(k.username, k.password)).status, 200);
    } else {
      EXPECT_EQ(r.body, errBody(k.error));
      EXPECT_FALSE(r.has("Set-Cookie"));
      // The made-up code has no row to look at. For the others, a refused signup must not use up
      // the code.
      if (code != "no-such-code") {
        EXPECT_TRUE(codeOpen(svc(), code));
      }
      // A refusal must leave no account behind either, so nothing remains of a signup that failed
      // half way.
      EXPECT_EQ(svc().sql().value("SELECT count(*) FROM users WHERE username = $1", {k.username}), "0");
    }
  }

  // The code that a 73-byte password could not use still works.
  const std::string code = newCode(svc());
  EXPECT_EQ(svc().client().postJSON("/api/signup", signupBody(code, "toolong", std::string(73, 'p'))).status, 500);
  // The same code and name work with one byte less, so the failed attempt has reserved neither of
  // them.
  EXPECT_EQ(svc().client().postJSON("/api/signup", signupBody(code, "toolong", std::string(72, 'p'))).status, 201);
}

TEST_F(Accounts, SignupCodes) {
  const std::string used = newCode(svc());
  ASSERT_EQ(svc().client().postJSON("/api/signup", signupBody(used, "ivan", "password")).status, 201);
  // Revoking deletes the row, which is done here directly, so a revoked code looks like one that
  // never existed.
  const std::string revoked = newCode(svc());
  svc().sql().exec("DELETE FROM signup_tokens WHERE token = $1", {revoked});
  const std::string open = newCode(svc());

  // All five get one answer, so it does not tell a used code from an invented one. The code with a
  // blank behind it shows that codes are not trimmed, and the open code is still needed below.
  for (const std::string& code : {std::string(), std::string("never-existed"), used, revoked, open + " "}) {
    SCOPED_TRACE("code '" + code + "'");
    expectErr(svc().client().postJSON("/api/signup", signupBody(code, "julia", "password")), 400,
              "invalid or already used signup code");
  }

  // A taken name leaves the code open; names differ by letter case.
  expectErr(svc().client().postJSON("/api/signup", signupBody(open, "ivan", "password")), 409,
            "username already taken");
  EXPECT_TRUE(codeOpen(svc(), open));
  // The code that survived the refused name is used up here by a name that differs only in its
  // letter case.
  EXPECT_EQ(svc().client().postJSON("/api/signup", signupBody(open, "IVAN", "password")).status, 201);
  EXPECT_NE(userID(svc(), "ivan"), userID(svc(), "IVAN"));

  auto notJson = svc().client().postJSON("/api/signup", "code=x");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_TRUE(notJson.body.starts_with("{\"error\":\"invalid JSON body: ")) << notJson.body;
}

TEST_F(Accounts, ConcurrentSignupsWithOneCode) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string code = newCode(svc());
    std::array<int, 2> status{};
    // Each thread builds its client first and then waits here for the other, so the two requests
    // leave as close together as possible.
    std::latch go(2);
    auto attempt = [&](int i) {
      auto c = svc().client();
      go.arrive_and_wait();
      // The threads write to different elements, so they need no lock, and the array is read only
      // after both have been joined.
      status[i] = c.postJSON("/api/signup", signupBody(code, "race" + std::to_string(round) + "_" + std::to_string(i),
                                                       "password"))
                      .status;
    };
    std::thread a(attempt, 0), b(attempt, 1);
    a.join();
    b.join();
    // Either request may win; sorting makes the expected pair the same in both cases.
    std::sort(status.begin(), status.end());
    EXPECT_EQ(status, (std::array<int, 2>{201, 400}));
    // In LIKE a bare underscore stands for any one character, so it is escaped. The pattern then
    // matches race0_0 and race0_1 in the first round and no names of the other rounds.
    EXPECT_EQ(svc().sql().value("SELECT count(*) FROM users WHERE username LIKE $1",
                                {"race" + std::to_string(round) + "\\_%"}),
              "1");
  }
}

// ---------------------------------------------------------------- first administrator

// Instances started together on an empty database each print a banner. With
// FIRST_ADMIN_ONLY on, the first account closes the others' links (answered
// as used, rows kept, the links list as before); off, each one makes an
// administrator.
TEST(FirstAdmin, BannerLinksOfInstancesStartedTogether) {
  E2E_REQUIRE_ENV();
  for (const bool firstOnly : {true, false}) {
    SCOPED_TRACE(firstOnly ? "FIRST_ADMIN_ONLY=on" : "FIRST_ADMIN_ONLY unset");
    e2e::TestDatabase db;
    ServiceOptions o;
    o.databaseURL = db.url();
    // Without this each constructor would wait for its instance to listen before the next one
    // started, and the three would not start together.
    o.waitForListening = false;
    if (firstOnly) o.env["FIRST_ADMIN_ONLY"] = "on";
    std::vector<std::unique_ptr<Service>> instances;
    for (int i = 0; i < 3; ++i) instances.push_back(std::make_unique<Service>(o));
    std::vector<std::string> codes;
    for (auto& svc : instances) {
      // Since the constructors did not wait, each instance has to be serving before its banner is
      // read.
      ASSERT_TRUE(svc->waitUntilServing(60s)) << svc->log();
      auto code = svc->bannerCode();
      ASSERT_TRUE(code.has_value()) << svc->log();
      codes.push_back(*code);
    }
    // Each instance must have made a code of its own; a shared one would be refused the second
    // time for that reason alone.
    ASSERT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 3u);

    auto first = instances[0]->client();
    ASSERT_EQ(first.postJSON("/api/signup", signupBody(codes[0], "admin0", "password")).status, 201);
    // Taken after the first account exists and before the other links are tried, so that the later
    // comparison shows whether closing them changes the list.
    const std::string listBefore = first.get("/api/admin/signup-links").body;
    for (int i = 1; i < 3; ++i) {
      SCOPED_TRACE("banner " + std::to_string(i));
      // The signup page, on another instance, says what the signup answers.
      auto other = instances[i]->client();
      const std::string page = other.get("/signup?code=" + codes[i]).body;
      // The page must carry the sentence exactly when the setting is on, so the flag itself is the
      // expected value.
      EXPECT_EQ(page.find("This signup link is invalid or has already been used.") != std::string::npos, firstOnly);
      auto r = other.postJSON("/api/signup", signupBody(codes[i], "admin" + std::to_string(i), "password"));
      if (firstOnly) {
        expectErr(r, 400, "invalid or already used signup code");
      } else {
        EXPECT_EQ(r.status, 201) << r.body;
      }
    }
    e2e::Sql sql(db.url());
    EXPECT_EQ(sql.value("SELECT count(*) FROM users WHERE is_admin"), firstOnly ? "1" : "3");
    // All three rows remain in both modes: a closed link is refused but not deleted.
    EXPECT_EQ(sql.value("SELECT count(*) FROM signup_tokens"), "3");
    if (firstOnly) {
      EXPECT_EQ(first.get("/api/admin/signup-links").body, listBefore);
      // A link made once there is an account is not closed.
      auto made = first.postJSON("/api/admin/signup-links", "{\"is_admin\":true}");
      ASSERT_EQ(made.status, 201);
      // The nine characters of "token":" are skipped, and the next 64 are the code.
      const std::string token = made.body.substr(made.body.find("\"token\":\"") + 9, 64);
      // Signing up on the third instance, where a banner link was refused just before, shows that
      // the instance closes old links only and does not refuse signups altogether.
      EXPECT_EQ(instances[2]->client().postJSON("/api/signup", signupBody(token, "later", "password")).status, 201);
    }
  }
}

// Two links made before any account, used at the same moment: with
// FIRST_ADMIN_ONLY on, one makes the first account and the other is refused.
TEST(FirstAdmin, ConcurrentSignupsBeforeTheFirstAccount) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["FIRST_ADMIN_ONLY"] = "on";
  Service svc(o);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each round has to begin without any account, because only links made before the first one
    // are affected by the setting.
    svc.sql().exec("DELETE FROM signup_tokens");
    svc.sql().exec("DELETE FROM users");
    const std::array<std::string, 2> codes{newCode(svc, true), newCode(svc, true)};
    std::vector<std::string> requests;
    for (int i = 0; i < 2; ++i) {
      const std::string body = signupBody(codes[i], "boot" + std::to_string(i), "password");
      // The requests are written out as text so that both are ready before anything is sent;
      // Content-Length has to match the bytes of the body exactly.
      requests.push_back("POST /api/signup HTTP/1.1\r\nHost: quorvel.test\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    auto answers = e2e::sendAtOnce(svc.port(), requests);
    std::vector<int> status;
    // A connection without an answer becomes status 0, which fails the comparison below instead of
    // reading an empty value.
    for (const auto& a : answers) status.push_back(a ? a->status : 0);
    std::sort(status.begin(), status.end());
    EXPECT_EQ(status, (std::vector<int>{201, 400}));
    // Counting the accounts as well shows that the refused signup has left no row.
    EXPECT_EQ(svc.sql().value("SELECT count(*) FROM users"), "1");
  }
}

TEST(FirstAdmin, SettingValues) {
  E2E_REQUIRE_ENV();
  // The value is compared exactly: another case, a number or a trailing blank is refused, and the
  // process ends with exit code 1 before it listens.
  for (const char* bad : {"yes", "ON", "1", "off "}) {
    SCOPED_TRACE(bad);
    ServiceOptions o;
    // The instance is expected to exit, so waiting for it to listen could not succeed.
    o.waitForListening = false;
    o.env["FIRST_ADMIN_ONLY"] = bad;
    Service svc(o);
    EXPECT_EQ(svc.waitExit(30s), 1);
    EXPECT_TRUE(svc.waitForLine("config: FIRST_ADMIN_ONLY must be on or off", 5s)) << svc.log();
  }
  // "off" and empty are the default: a banner's link is one link among others.
  for (const char* off : {"off", ""}) {
    SCOPED_TRACE(std::string("'") + off + "'");
    ServiceOptions o;
    o.env["FIRST_ADMIN_ONLY"] = off;
    Service svc(o);
    // An administrator link made before the first account is the kind that the setting would
    // close. It must still work after the banner's link has been used.
    const std::string early = newCode(svc, true);
    auto code = svc.bannerCode();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(svc.client().postJSON("/api/signup", signupBody(*code, "first", "password")).status, 201);
    EXPECT_EQ(svc.client().postJSON("/api/signup", signupBody(early, "second", "password")).status, 201);
  }
}

// ---------------------------------------------------------------- administration

TEST_F(Accounts, AdminRoutesNeedAnAdministrator) {
  auto member = svc().client();
  svc().signIn(member, "kate");
  // The DELETE route gets a code that really exists and is open, so that a missing check would
  // show as a revoked link.
  const std::string token = newCode(svc());
  const std::string before = svc().sql().value("SELECT count(*) FROM signup_tokens").value();
  struct Route {
    std::string method, path;
  };
  const Route routes[] = {{"GET", "/api/admin/users"},
                          {"GET", "/api/admin/signup-links"},
                          {"POST", "/api/admin/signup-links"},
                          {"DELETE", "/api/admin/signup-links/" + token},
                          {"POST", "/api/admin/check"}};
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.path);
    expectErr(member.request(rt.method, rt.path), 403, "admin access required");
    auto anonymous = svc().client();
    // Without a session the answer is 401 and with an ordinary account 403, on each of the routes.
    expectErr(anonymous.request(rt.method, rt.path), 401, "authentication required");
  }
  // Nothing was created or revoked.
  EXPECT_TRUE(codeOpen(svc(), token));
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM signup_tokens"), before);
}

TEST_F(Accounts, CreateLinkBodies) {
  auto admin = svc().client();
  svc().signIn(admin, "lena", true);
  // The chunk size is hexadecimal: 11 means 17 bytes, the length of {"is_admin":true}. A chunk of
  // size 0 ends the body.
  const std::string chunkedTrue = "11\r\n{\"is_admin\":true}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    e2e::HeaderList headers;
    std::string body;
    int status;
    bool isAdmin;
  };
  // A flag counts only in a body that has a length. The chunked one asks for an administrator link
  // and is expected to yield an ordinary one with status 201. No body at all is also accepted.
  const Case cases[] = {
      {"no body", {}, "", 201, false},
      {"empty object", {}, "{}", 201, false},
      {"admin flag with a length", {}, "{\"is_admin\":true}", 201, true},
      {"explicit false", {}, "{\"is_admin\":false,\"other\":1}", 201, false},
      {"admin flag chunked", {{"Transfer-Encoding", "chunked"}}, chunkedTrue, 201, false},
      {"not JSON", {}, "is_admin=true", 400, false},
      {"flag not a boolean", {}, "{\"is_admin\":\"yes\"}", 400, false},
  };
  const std::string prefix = "http://quorvel.test:" + std::to_string(svc().port()) + "/signup?code=";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string before = svc().sql().value("SELECT count(*) FROM signup_tokens").value();
    auto r = admin.request("POST", "/api/admin/signup-links", k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status != 201) {
      EXPECT_TRUE(r.body.starts_with("{\"error\":\"invalid JSON body: ")) << r.body;
      // A refused body must not leave a link behind.
      EXPECT_EQ(svc().sql().value("SELECT count(*) FROM signup_tokens"), before);
      continue;
    }
    std::smatch m;
    // The raw string uses the delimiter re because the pattern contains a parenthesis followed by
    // a quote, which would end a plain one.
    const std::regex shape(R"re(\{"is_admin":(true|false),"token":"([0-9a-f]{64})","url":"([^"]*)"\}\n)re");
    ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
    EXPECT_EQ(m[1] == "true", k.isAdmin);
    // The link must hold the very token that the answer names, behind the application's own
    // address.
    EXPECT_EQ(m[3], prefix + m[2].str());
    // Both booleans are joined as text; the second "true" says that nobody has used the link yet.
    EXPECT_EQ(svc().sql().value("SELECT is_admin::text || (used_by IS NULL)::text FROM signup_tokens WHERE token = $1",
                                {m[2].str()}),
              std::string(k.isAdmin ? "true" : "false") + "true");
  }
}

TEST_F(Accounts, LinkAndUserLists) {
  auto admin = svc().client();
  auto me = svc().signIn(admin, "mona", true);

  // The order of these two requests matters: the first link must be the older one for the check of
  // the list's order.
  auto first = admin.request("POST", "/api/admin/signup-links");
  auto second = admin.request("POST", "/api/admin/signup-links", {}, "{\"is_admin\":true}");
  ASSERT_EQ(first.status, 201);
  ASSERT_EQ(second.status, 201);
  std::smatch m1, m2;
  const std::regex tok(R"re("token":"([0-9a-f]{64})")re");
  ASSERT_TRUE(std::regex_search(first.body, m1, tok));
  ASSERT_TRUE(std::regex_search(second.body, m2, tok));
  const std::string older = m1[1], newer = m2[1];

  // Newest first; an open link has no use time.
  auto list = admin.get("/api/admin/signup-links");
  EXPECT_EQ(list.status, 200);
  const auto posNewer = list.body.find(newer), posOlder = list.body.find(older);
  ASSERT_NE(posNewer, std::string::npos);
  ASSERT_NE(posOlder, std::string::npos);
  EXPECT_LT(posNewer, posOlder);
  const std::string url = "http://quorvel.test:" + std::to_string(svc().port()) + "/signup?code=" + older;
  // The address is put into a pattern, so its dots and its question mark are escaped first:
  // quorvel.test becomes quorvel\.test. Otherwise the question mark would make the character
  // before it optional.
  const std::regex openLink("\\{\"token\":\"" + older + "\",\"is_admin\":false,\"created_at\":\"([^\"]+)\","
                            "\"used_at\":null,\"used\":false,\"url\":\"" + std::regex_replace(url, std::regex(R"([.?])"), R"(\$&)") +
                            "\"\\}");
  std::smatch lm;
  ASSERT_TRUE(std::regex_search(list.body, lm, openLink)) << list.body;
  EXPECT_TRUE(std::regex_match(lm[1].str(), kTime)) << lm[1];

  // After a signup the link shows its use at the account's creation time.
  ASSERT_EQ(svc().client().postJSON("/api/signup", signupBody(older, "nina", "password")).status, 201);
  // The earlier match refers into the old body, which this replaces, so lm may be read again only
  // after the next search has filled it.
  list = admin.get("/api/admin/signup-links");
  const std::regex usedLink("\\{\"token\":\"" + older + "\",\"is_admin\":false,\"created_at\":\"[^\"]+\","
                            "\"used_at\":\"([^\"]+)\",\"used\":true,");
  ASSERT_TRUE(std::regex_search(list.body, lm, usedLink)) << list.body;
  // Copied out because lm is used again for the users, where this time is compared with the
  // account's creation time.
  const std::string usedAt = lm[1];
  EXPECT_TRUE(std::regex_match(usedAt, kTime)) << usedAt;

  // Users oldest first, with the bytes of their files.
  const auto nina = userID(svc(), "nina");
  // The rows are inserted directly, without any files on disk, so the sum in the user list must
  // come from the database.
  auto art = svc().sql().value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'a') RETURNING id::text",
                               {std::to_string(nina)});
  auto art2 = svc().sql().value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'b') RETURNING id::text",
                                {std::to_string(nina)});
  svc().sql().exec("INSERT INTO files(artifact_id, path, size) VALUES ($1, 'x', 100), ($1, 'y', 20), ($2, 'z', 3)",
                   {art, art2});
  auto users = admin.get("/api/admin/users");
  EXPECT_EQ(users.status, 200);
  // 100 and 20 in the first artifact and 3 in the second make 123, so the sum runs over all of a
  // user's artifacts.
  const std::regex ninaRow("\\{\"id\":" + std::to_string(nina) +
                           ",\"username\":\"nina\",\"is_admin\":false,\"created_at\":\"([^\"]+)\",\"used_bytes\":123\\}");
  ASSERT_TRUE(std::regex_search(users.body, lm, ninaRow)) << users.body;
  EXPECT_EQ(lm[1], usedAt);
  // A user without files shows 0, and not null or a missing member.
  const std::regex monaRow("\\{\"id\":" + std::to_string(me.id) +
                           ",\"username\":\"mona\",\"is_admin\":true,\"created_at\":\"[^\"]+\",\"used_bytes\":0\\}");
  EXPECT_TRUE(std::regex_search(users.body, monaRow)) << users.body;
  // In contrast to the links, users are listed from the oldest to the newest.
  EXPECT_LT(users.body.find("\"username\":\"mona\""), users.body.find("\"username\":\"nina\""));
}

TEST_F(Accounts, RevokeLinks) {
  auto admin = svc().client();
  svc().signIn(admin, "olga", true);
  const std::string open = newCode(svc());
  const std::string used = newCode(svc());
  ASSERT_EQ(svc().client().postJSON("/api/signup", signupBody(used, "pavel", "password")).status, 201);

  // Both kinds can be revoked, the open link and the used one. The second request for the same
  // token gets 404, so the first has removed the row.
  for (const std::string& token : {open, used}) {
    SCOPED_TRACE(token);
    auto r = admin.del("/api/admin/signup-links/" + token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":\"true\"}\n");
    expectErr(admin.del("/api/admin/signup-links/" + token), 404, "signup link not found");
  }
  expectErr(svc().client().postJSON("/api/signup", signupBody(open, "quinn", "password")), 400,
            "invalid or already used signup code");
  // The account a revoked link made is untouched.
  EXPECT_EQ(svc().client().postJSON("/api/login", loginBody("pavel", "password")).status, 200);
  EXPECT_EQ(admin.get("/api/admin/signup-links").body.find(used), std::string::npos);
}

TEST(Admin, EmptyLinkList) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["PORT"] = std::to_string(e2e::freePort());
  Service svc(o);
  auto c = svc.client();
  // The banner's code is the only link of this instance. It makes the administrator who then
  // deletes it, and that leaves the list empty.
  const std::string code = svc.bannerCode().value();
  ASSERT_EQ(c.postJSON("/api/signup", signupBody(code, "admin", "password")).status, 201);
  EXPECT_EQ(c.del("/api/admin/signup-links/" + code).status, 200);
  auto r = c.get("/api/admin/signup-links");
  EXPECT_EQ(r.status, 200);
  // An empty list is written as [] and not as null.
  EXPECT_EQ(r.body, "{\"links\":[]}\n");
}

// ---------------------------------------------------------------- cross-origin writes

TEST_F(Accounts, CrossOriginWritesRefused) {
  auto admin = svc().client();
  svc().signIn(admin, "rita", true);
  const std::string self = "http://quorvel.test:" + std::to_string(svc().port());
  // An artifact's host lies under the application's own domain, so a browser calls the two
  // same-site although their origins differ.
  const std::string sibling = "http://0a1b2c3d-0000-4000-8000-00000000000a.quorvel.test:" + std::to_string(svc().port());
  struct Case {
    const char* name;
    e2e::HeaderList headers;
    bool refused;
  };
  // With fetch metadata, only same-origin passes here. Without it, the Origin header must name the
  // application or the host the request was sent to, including scheme and port. A request with
  // neither header passes, which keeps clients other than browsers working.
  const Case cases[] = {
      {"artifact page form (Origin only)", {{"Origin", sibling}}, true},
      {"cross-site fetch metadata", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site fetch metadata", {{"Sec-Fetch-Site", "same-site"}, {"Origin", sibling}}, true},
      {"same-origin fetch metadata", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}}, false},
      {"own origin without fetch metadata", {{"Origin", self}}, false},
      {"the host it was sent to, without fetch metadata", {{"Origin", "http://quorvel.test"}}, false},
      // Scheme and port count as much as the host.
      {"app origin over https", {{"Origin", "https://quorvel.test:" + std::to_string(svc().port())}}, true},
      {"sent-to host over https", {{"Origin", "https://quorvel.test"}}, true},
      {"app host on another port", {{"Origin", "http://quorvel.test:" + std::to_string(svc().port() + 1)}}, true},
      {"no browser headers", {}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string before = svc().sql().value("SELECT count(*) FROM signup_tokens").value();
    // The session and the body are valid in every case, so the result depends on the headers of
    // the case alone.
    auto r = admin.request("POST", "/api/admin/signup-links", k.headers, "{\"is_admin\":true}");
    if (k.refused) {
      expectErr(r, 403, "cross-origin request refused");
      // The refusal has to come before the work: no link may have been created.
      EXPECT_EQ(svc().sql().value("SELECT count(*) FROM signup_tokens"), before);
    } else {
      EXPECT_EQ(r.status, 201) << r.body;
    }
  }

  // Outside the API the refusal is plain text; reading is never refused.
  auto page = admin.request("POST", "/login", {{"Sec-Fetch-Site", "cross-site"}}, "a=b");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "cross-origin request refused\n");
  EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
  // The same header that refused the writes above does not stop a GET.
  EXPECT_EQ(admin.get("/api/me", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  // Artifact hosts are not the application and answer as before.
  auto artifactHost = svc().client("0a1b2c3d-0000-4000-8000-00000000000a.quorvel.test");
  // A 404 and not a 403: the request got past the origin check and failed only because there is
  // nothing to find.
  EXPECT_EQ(artifactHost.request("POST", "/x", {{"Sec-Fetch-Site", "cross-site"}}, "a").status, 404);
}

}  // namespace

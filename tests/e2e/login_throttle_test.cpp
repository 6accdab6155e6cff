// Password guessing against the running service: a name without an account
// costs as much as a wrong password, failures per name and per client
// address are limited for a window, attempts in flight at once count
// against that limit, and behind trusted front servers the client is taken
// from X-Forwarded-For. The window is passed by ageing the rows in the
// database.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::HttpResponse;
using e2e::Service;

const std::string kTooMany = "{\"error\":\"too many login attempts, try again later\"}\n";
const std::string kRefused = "{\"error\":\"invalid username or password\"}\n";

std::string loginBody(const std::string& name, const std::string& password) {
  return "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}";
}

std::string loginRequest(const std::string& host, const std::string& name, const std::string& password) {
  const std::string body = loginBody(name, password);
  return "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpResponse login(Service& svc, const std::string& name, const std::string& password,
                   const e2e::HeaderList& headers = {}) {
  auto c = svc.client();
  e2e::HeaderList h = headers;
  h.emplace_back("Content-Type", "application/json");
  return c.request("POST", "/api/login", h, loginBody(name, password));
}

// Retry-After in seconds, or -1 when absent or not a number.
long retryAfter(const HttpResponse& r) {
  const auto v = r.header("Retry-After");
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stol(*v);
}

void expectThrottled(const HttpResponse& r) {
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, kTooMany);
  EXPECT_FALSE(r.has("Set-Cookie"));
  const long wait = retryAfter(r);
  EXPECT_GE(wait, 1) << r.header("Retry-After").value_or("(none)");
  EXPECT_LE(wait, 900);
}

void ageFailures(Service& svc, const std::string& interval, const std::string& where = "true") {
  svc.sql().exec("UPDATE login_failures SET failed_at = failed_at - interval '" + interval + "' WHERE " + where);
}

std::string failures(Service& svc, const std::string& where) {
  return svc.sql().value("SELECT count(*) FROM login_failures WHERE " + where).value();
}

TEST(LoginThrottle, MissingNameTakesAsLongAsAWrongPassword) {
  E2E_REQUIRE_ENV();
  Service svc;
  // The service's own cost, not the harness's cheap one.
  svc.sql().exec("INSERT INTO users(username, password_hash) VALUES ('timed', $1)",
                 {e2e::bcryptHash("timed-password", 10)});
  std::vector<double> wrong, missing;
  for (int i = 0; i < 7; ++i) {
    for (const bool exists : {true, false}) {
      const std::string name = exists ? "timed" : "ghost" + std::to_string(i);
      const auto start = Clock::now();
      auto r = login(svc, name, "not-the-password");
      const std::chrono::duration<double, std::milli> took = Clock::now() - start;
      ASSERT_EQ(r.status, 401);
      ASSERT_EQ(r.body, kRefused);
      (exists ? wrong : missing).push_back(took.count());
    }
  }
  // The fastest of each: a busy machine only adds time, and a name checked
  // without a hash would be tens of times faster than one with it. Hashing
  // runs on idle-class threads, which a machine busy on every core may hold
  // back for one answer and not the next, so the bound leaves room for that.
  const double w = *std::min_element(wrong.begin(), wrong.end());
  const double m = *std::min_element(missing.begin(), missing.end());
  EXPECT_LE(std::max(w, m), 5 * std::min(w, m)) << "wrong password " << w << " ms, missing name " << m << " ms";
}

TEST(LoginThrottle, TenFailuresLockTheNameFromThatAddressForTheWindow) {
  E2E_REQUIRE_ENV();
  Service svc;
  svc.createUser("alice", "alice-password");
  svc.createUser("bob", "bob-password");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto r = login(svc, "alice", "guess" + std::to_string(i));
    ASSERT_EQ(r.status, 401);
  }
  // The eleventh attempt is refused before the password counts, right or not,
  // and refused attempts are not counted.
  expectThrottled(login(svc, "alice", "alice-password"));
  expectThrottled(login(svc, "alice", "guess"));
  EXPECT_EQ(failures(svc, "username = 'alice'"), "10");
  // Other names from the same address are not affected, and a success
  // leaves nothing counted.
  EXPECT_EQ(login(svc, "bob", "bob-password").status, 200);
  EXPECT_EQ(failures(svc, "username = 'bob'"), "0");

  // The wait runs until the failure that reached the limit leaves the window.
  ageFailures(svc, "10 minutes");
  auto later = login(svc, "alice", "alice-password");
  expectThrottled(later);
  EXPECT_NEAR(static_cast<double>(retryAfter(later)), 300.0, 10.0);

  // One failure out of the window leaves nine: the right password passes and
  // forgets the name's failures; aged rows are pruned.
  ageFailures(svc, "5 minutes", "failed_at = (SELECT min(failed_at) FROM login_failures)");
  EXPECT_EQ(login(svc, "alice", "alice-password").status, 200);
  EXPECT_EQ(failures(svc, "username = 'alice'"), "0");
  EXPECT_EQ(failures(svc, "failed_at <= now() - interval '15 minutes'"), "0");
}

TEST(LoginThrottle, HundredFailuresLockTheAddressForEveryName) {
  E2E_REQUIRE_ENV();
  Service svc;
  svc.createUser("carol", "carol-password");
  // Another address's failures count for that address alone.
  svc.sql().exec(
      "INSERT INTO login_failures(username, client_addr) SELECT 'n' || i, '192.0.2.1' FROM generate_series(1, 100) i");
  svc.sql().exec(
      "INSERT INTO login_failures(username, client_addr) SELECT 'n' || i, '127.0.0.1' FROM generate_series(1, 99) i");
  EXPECT_EQ(login(svc, "nobody", "x").status, 401);  // the hundredth
  expectThrottled(login(svc, "carol", "carol-password"));
  expectThrottled(login(svc, "someone-else", "x"));

  ageFailures(svc, "15 minutes", "client_addr = '127.0.0.1'");
  EXPECT_EQ(login(svc, "carol", "carol-password").status, 200);
}

TEST(LoginThrottle, ClientBehindTrustedProxiesIsTheForwardedAddress) {
  E2E_REQUIRE_ENV();
  const e2e::HeaderList forwarded = {{"X-Forwarded-For", "6.6.6.6, 203.0.113.9, 10.0.0.2"}};
  const e2e::HeaderList elsewhere = {{"X-Forwarded-For", "198.51.100.4"}};
  const std::string lockDan =
      "INSERT INTO login_failures(username, client_addr) SELECT 'dan', $1 FROM generate_series(1, 10)";

  e2e::ServiceOptions o;
  o.env["TRUSTED_PROXIES"] = "127.0.0.1, 10.0.0.0/8";
  Service behind(o);
  behind.createUser("dan", "dan-password");
  EXPECT_EQ(login(behind, "dan", "wrong", forwarded).status, 401);
  EXPECT_EQ(failures(behind, "client_addr = '203.0.113.9'"), "1");
  behind.sql().exec(lockDan, {"203.0.113.9"});
  expectThrottled(login(behind, "dan", "dan-password", forwarded));
  EXPECT_EQ(login(behind, "dan", "dan-password", elsewhere).status, 200);

  // Without trusted proxies the header is the client's own word and is not read.
  Service direct;
  direct.createUser("dan", "dan-password");
  EXPECT_EQ(login(direct, "dan", "wrong", forwarded).status, 401);
  EXPECT_EQ(failures(direct, "client_addr = '127.0.0.1'"), "1");
  direct.sql().exec(lockDan, {"127.0.0.1"});
  expectThrottled(login(direct, "dan", "dan-password", elsewhere));
}

// Wrong passwords sent at once, each on a connection of its own, all before
// any answer is read: however the service interleaves them, no more than
// the limit reach a password check in the window, the others are refused,
// and refused attempts are not counted, so sequential attempts then find
// exactly what the burst left of the limit.
TEST(LoginThrottle, AttemptsInFlightAtOnceCountAgainstTheLimit) {
  E2E_REQUIRE_ENV();
  Service svc;
  // The service's own cost, so that checks overlap as they would in production.
  svc.sql().exec("INSERT INTO users(username, password_hash) VALUES ('erin', $1)",
                 {e2e::bcryptHash("erin-password", 10)});
  struct Case {
    std::string what;
    int earlierFailures;  // of other names, from this address
    bool oneName;         // every attempt for erin, or each for a name of its own
    int sent;
    int allowed;  // attempts the window has room for
  };
  const Case cases[] = {
      {"one name", 0, true, 60, 10},
      {"many names from one address", 95, false, 30, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc.sql().exec("DELETE FROM login_failures");
    svc.sql().exec(
        "INSERT INTO login_failures(username, client_addr) SELECT 'n' || i, '127.0.0.1' FROM generate_series(1, $1) i",
        {std::to_string(c.earlierFailures)});
    auto name = [&](int i) { return c.oneName ? std::string("erin") : "burst" + std::to_string(i); };
    std::vector<std::string> requests;
    for (int i = 0; i < c.sent; ++i)
      requests.push_back(loginRequest(svc.baseDomain(), name(i), "guess" + std::to_string(i)));
    int checked = 0, refused = 0;
    for (const auto& r : e2e::sendAtOnce(svc.port(), requests)) {
      ASSERT_TRUE(r) << "no answer";
      if (r->status == 401) {
        EXPECT_EQ(r->body, kRefused);
        ++checked;
      } else {
        expectThrottled(*r);
        ++refused;
      }
    }
    EXPECT_LE(checked, c.allowed);
    EXPECT_EQ(checked + refused, c.sent);
    EXPECT_EQ(failures(svc, "true"), std::to_string(c.earlierFailures + checked));

    for (int i = checked; i < c.allowed; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(login(svc, name(c.sent + i), "late-guess").status, 401);
    }
    expectThrottled(login(svc, name(c.sent + c.allowed), "late-guess"));
    expectThrottled(login(svc, "erin", "erin-password"));
  }
}

}  // namespace

// Custom domains: the names an artifact may take, their verification
// through a real DNS server on loopback (dnsmasq), serving an active domain
// as the artifact's own host, the front server's certificate question, and
// two instances seeing each other's changes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "dns_server.h"
#include "harness.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself; in a
// helper it would end the helper and the test would go on.
#define REQUIRE_DNSMASQ()                                                       \
  if (!e2e::DnsServer::available())                                             \
  GTEST_SKIP() << e2e::DnsServer::kBinary << " is missing (Debian's dnsmasq-base)"

// makeArtifact() names the same boundary in its Content-Type header. It must not occur in the
// content of a file, or the part would end there.
const std::string kBoundary = "----domains-boundary-7c1d";

// The path travels as the field name, while the filename is "blob" for each part. An empty list
// gives just the closing delimiter.
std::string formOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  for (const auto& [path, content] : files)
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + path + "\"; filename=\"blob\"\r\n\r\n" +
         content + "\r\n";
  return b + "--" + kBoundary + "--\r\n";
}

// Takes in 8 bits per byte and puts out 6 at a time; bits is the number of bits waiting, less 6.
// For "M" (77), bits becomes 2 and 77 >> 2 = 19 gives "T"; bits is then -4, so 2 bits are left
// over. The last step fills them up with zeros to 16, "Q", and padding makes it "TQ==".
std::string base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(kAlphabet[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // After whole groups of three bytes bits is back at -6 and nothing is left over; otherwise 2 or
  // 4 bits remain.
  if (bits > -6) out.push_back(kAlphabet[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// A signed-in owner's API on one service.
class Owner {
 public:
  // The session cookie stays in c_, so two Owners on one service act as two separate users.
  Owner(e2e::Service& svc, const std::string& name) : c_(svc.client()) { svc.signIn(c_, name); }

  // A new artifact with a home and an about page.
  std::string makeArtifact() {
    auto made = c_.post("/api/deploy?name=site", formOf({{"index.html", "home"}, {"about.html", "about"}}),
                        {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. If the deploy
    // fails, the parse below may throw, which also fails the test.
    EXPECT_EQ(made.status, 201) << made.body;
    return std::string(json::parse(made.body).at("artifact").at("id").as_string());
  }
  // The name is serialized as JSON, so spaces, brackets and the empty string reach the service
  // just as the test gave them.
  e2e::HttpResponse add(const std::string& id, const std::string& domain) {
    return c_.postJSON("/api/artifacts/" + id + "/domains", json::serialize(json::object{{"domain", domain}}));
  }
  // The name goes into the path unescaped, so callers pass it in plain form, such as
  // "docs.example.test".
  e2e::HttpResponse verify(const std::string& id, const std::string& name) {
    return c_.request("POST", "/api/artifacts/" + id + "/domains/" + name + "/verify", {}, "");
  }
  e2e::HttpResponse list(const std::string& id) { return c_.get("/api/artifacts/" + id + "/domains"); }
  e2e::HttpResponse remove(const std::string& id, const std::string& name) {
    return c_.request("DELETE", "/api/artifacts/" + id + "/domains/" + name, {}, "");
  }
  e2e::HttpResponse settings(const std::string& id, const std::string& body) {
    return c_.request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}}, body);
  }
  e2e::Client& client() { return c_; }

 private:
  e2e::Client c_;
};

// Returns a copy, since the parsed document is gone when the function ends. A response without
// "domain", such as an error, makes at() throw and so fails the test.
json::object domainOf(const e2e::HttpResponse& r) { return json::parse(r.body).at("domain").as_object(); }

// A name that is not listed gives "", which equals no real status, so a caller that polls for
// "active" simply goes on waiting.
std::string statusOf(Owner& o, const std::string& id, const std::string& name) {
  const json::value listed = json::parse(o.list(id).body);
  for (const auto& d : listed.at("domains").as_array())
    if (d.at("name").as_string() == name) return std::string(d.at("status").as_string());
  return "";
}

// Waits for `ok` to hold, asking again every 20 ms, at most `limit`.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 10s) {
  // The first check comes at once; the sleep runs between checks.
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (ok()) return true;
  // One last look after the limit, for a change that came during the final sleep. A limit of zero
  // therefore still checks once.
  return ok();
}

// Where a service whose names stay pending asks: a loopback port where
// nothing answers, so that no check leaves the machine.
std::string nowhere() { return "127.0.0.1:" + std::to_string(e2e::freePort()); }

// Uses a new client with no session, as a front server would ask, and returns just the HTTP
// status.
int asked(e2e::Service& svc, const std::string& name) {
  return svc.client().get("/tls/allowed?domain=" + name).status;
}

// Walks one artifact's list through refusals, its limit and a second owner. The steps build on
// each other: two names fill the limit of 2, which also shows that the refused ones before them
// took up no room.
TEST(Domains, NamesTheirOwnersAndLimits) {
  E2E_REQUIRE_ENV();
  e2e::ServiceOptions opts;
  opts.env["MAX_DOMAINS_PER_ARTIFACT"] = "2";
  opts.env["DNS_SERVERS"] = nowhere();
  opts.env["ARTIFACT_DOMAIN"] = "content.test";
  e2e::Service svc(opts);
  Owner alice(svc, "alice");
  const std::string id = alice.makeArtifact();

  struct Case {
    std::string given, error;
  };
  // The texts are compared whole, so a change of wording in the service has to be made here too.
  // The label of 64 letters is one over the limit of 63.
  const Case refused[] = {
      {"localhost", "invalid domain: at least two labels are needed (e.g. docs.example.org)"},
      {"192.0.2.7", "invalid domain: an IP address is not a domain"},
      {"[2001:db8::1]", "invalid domain: an IP address is not a domain"},
      {"quorvel.test", "invalid domain: the service's own domain cannot be used"},
      {"www.quorvel.test", "invalid domain: the service's own domain cannot be used"},
      {"x.content.test", "invalid domain: the service's own domain cannot be used"},
      {"docs_site.example.org", "invalid domain: only letters, digits, hyphens and dots are allowed"},
      {"-docs.example.org", "invalid domain: a label starts or ends with a hyphen"},
      {std::string(64, 'a') + ".example.org", "invalid domain: a label is longer than 63 characters"},
      {"docs..example.org", "invalid domain: a label is empty"},
      {"", "invalid domain: the name is empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.given);
    auto r = alice.add(id, c.given);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), c.error);
  }

  // Spaces around the name, capitals and the final dot are dropped before it is stored, so this is
  // the same name as "docs.example.org" in the steps below.
  auto added = alice.add(id, " Docs.Example.ORG. ");
  ASSERT_EQ(added.status, 201) << added.body;
  auto d = domainOf(added);
  EXPECT_EQ(d.at("name").as_string(), "docs.example.org");
  EXPECT_EQ(d.at("status").as_string(), "pending");
  const auto& v = d.at("verification").as_object();
  EXPECT_EQ(v.at("type").as_string(), "TXT");
  EXPECT_EQ(v.at("name").as_string(), "_quorvel.docs.example.org");
  const std::string value(v.at("value").as_string());
  // "quorvel-verify=" is 15 characters and the token after it 32, so the value has 47.
  EXPECT_TRUE(value.starts_with("quorvel-verify=") && value.size() == 15 + 32) << value;
  EXPECT_TRUE(d.at("verified_at").is_null());
  EXPECT_TRUE(d.at("created_at").is_string());
  // A-labels are names like any other.
  EXPECT_EQ(alice.add(id, "xn--bcher-kva.example").status, 201);

  // The same artifact again gets what it has; the third name is over the limit.
  auto again = alice.add(id, "docs.example.org");
  // 200 instead of 201 tells that nothing was created. The value must stay the same, or a TXT
  // record the owner has already published would stop matching. The list is full at this point, so
  // a repeat must not run into the limit either.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(domainOf(again).at("verification").at("value").as_string(), value);
  auto over = alice.add(id, "third.example.org");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "{\"error\":\"too many domains (limit 2)\"}\n");

  // Another owner can neither take the name nor see or touch alice's list.
  Owner bob(svc, "bob");
  const std::string bobs = bob.makeArtifact();
  // Alice's name is still pending here: adding it is enough to keep others from taking it.
  auto taken = bob.add(bobs, "docs.example.org");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, "{\"error\":\"domain already in use\"}\n");
  // Another owner's artifact reads as not found, not as forbidden.
  EXPECT_EQ(bob.list(id).status, 404);
  EXPECT_EQ(bob.remove(id, "docs.example.org").status, 404);
  EXPECT_EQ(bob.add(id, "bob.example.org").status, 404);

  auto listed = json::parse(alice.list(id).body).at("domains").as_array();
  // Two entries show that the refused, repeated and over-limit adds left nothing behind.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at(0).at("name").as_string(), "docs.example.org");

  auto gone = alice.remove(id, "xn--bcher-kva.example");
  EXPECT_EQ(gone.status, 200);
  // The value of "ok" is the string "true", not a boolean; the comparison is exact.
  EXPECT_EQ(gone.body, "{\"ok\":\"true\"}\n");
  auto missing = alice.remove(id, "xn--bcher-kva.example");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"domain not found\"}\n");
  EXPECT_EQ(alice.verify(id, "nowhere.example.org").status, 404);

  // Deleting the artifact frees its names.
  EXPECT_EQ(alice.client().request("DELETE", "/api/artifacts/" + id, {}, "").status, 200);
  // The same request got 409 above, while alice's artifact still held the name.
  EXPECT_EQ(bob.add(bobs, "docs.example.org").status, 201);
}

// Takes a domain from pending to active by changing what dnsmasq serves. restart() keeps the port,
// so the service goes on asking the same address while the records change under it.
TEST(Domains, VerifiedByTheTxtRecordOnTheConfiguredServer) {
  E2E_REQUIRE_ENV();
  REQUIRE_DNSMASQ();
  // Declared before the service so that it is destroyed after it: the background checks have a
  // server to ask for as long as they run.
  e2e::DnsServer dns;
  e2e::ServiceOptions opts;
  opts.env["DNS_SERVERS"] = dns.address();
  // Checks every second, so that the wait for the background check below fits well within the 10 s
  // of eventually().
  opts.env["DOMAIN_CHECK_SECONDS"] = "1";
  e2e::Service svc(opts);
  Owner o(svc, "owner");
  const std::string id = o.makeArtifact();
  // Both values are taken now because the records served later must hold them exactly. The order
  // of the adds matters too: the list is read by position further down.
  const std::string value(domainOf(o.add(id, "docs.example.test")).at("verification").at("value").as_string());
  const std::string value2(domainOf(o.add(id, "other.example.test")).at("verification").at("value").as_string());

  // No record yet: pending, with the reason, and the name is the application's.
  auto pending = o.verify(id, "docs.example.test");
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(domainOf(pending).at("status").as_string(), "pending");
  EXPECT_EQ(std::string(domainOf(pending).at("last_error").as_string()), "no TXT record at _quorvel.docs.example.test");
  // "ok" from /healthz marks the application in these tests. The artifact has no such file, so a
  // host that serves the artifact would not answer this way.
  EXPECT_EQ(svc.client("docs.example.test").get("/healthz").body, "ok");
  EXPECT_EQ(asked(svc, "docs.example.test"), 404);

  // A record with another value keeps it pending.
  dns.restart({{"_quorvel.docs.example.test", "quorvel-verify=0000"}});
  auto wrong = o.verify(id, "docs.example.test");
  // A check that fails is still a successful request: the outcome is in status and last_error, not
  // in the HTTP status.
  EXPECT_EQ(domainOf(wrong).at("status").as_string(), "pending");
  EXPECT_EQ(std::string(domainOf(wrong).at("last_error").as_string()),
            "the TXT record at _quorvel.docs.example.test does not hold " + value);

  // Once the record holds the value (beside another one), the background
  // checks make it active without being asked.
  dns.restart({{"_quorvel.docs.example.test", "unrelated"}, {"_quorvel.docs.example.test", value}});
  // Nothing here calls verify, so the change can come only from the background check. It has to
  // look at both records at the name, not just one.
  ASSERT_TRUE(eventually([&] { return statusOf(o, id, "docs.example.test") == "active"; }));
  auto served = svc.client("docs.example.test").get("/");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "home");
  // The same question got 404 while the name was pending; the permission follows the status.
  EXPECT_EQ(asked(svc, "docs.example.test"), 200);
  auto listed = json::parse(o.list(id).body).at("domains").as_array();
  EXPECT_TRUE(listed.at(0).at("verified_at").is_string());
  // The failed checks above had set last_error, so null shows that success clears it.
  EXPECT_TRUE(listed.at(0).at("last_error").is_null());

  // The owner's own check finds it at once, and the other stays pending.
  dns.restart({{"_quorvel.docs.example.test", value}, {"_quorvel.other.example.test", value2}});
  // A background check may have got there first; the answer must be "active" either way.
  auto now = o.verify(id, "other.example.test");
  EXPECT_EQ(domainOf(now).at("status").as_string(), "active");
  // The port in the Host header plays no part in finding the domain.
  EXPECT_EQ(svc.client("other.example.test:8080").get("/about.html").body, "about");
}

// A lookup that fails is told apart from one that finds no record: the reason begins differently.
// Just the beginning is compared, because the rest depends on how the lookup failed.
TEST(Domains, ServerThatDoesNotAnswerLeavesTheReason) {
  E2E_REQUIRE_ENV();
  e2e::ServiceOptions opts;
  opts.env["DNS_SERVERS"] = nowhere();
  e2e::Service svc(opts);
  Owner o(svc, "owner");
  const std::string id = o.makeArtifact();
  ASSERT_EQ(o.add(id, "docs.example.test").status, 201);
  auto r = o.verify(id, "docs.example.test");
  EXPECT_EQ(domainOf(r).at("status").as_string(), "pending");
  EXPECT_TRUE(std::string(domainOf(r).at("last_error").as_string()).starts_with("DNS lookup of _quorvel.docs.example.test failed: "))
      << r.body;
}

// With verification off, add alone must make the name serve, and remove must end that. The
// requests after each step are made once, without eventually(): the instance that made the change
// has to honour it immediately.
TEST(Domains, ActiveAtOnceWithoutVerification) {
  E2E_REQUIRE_ENV();
  e2e::ServiceOptions opts;
  opts.env["DOMAIN_VERIFICATION"] = "none";
  e2e::Service svc(opts);
  Owner o(svc, "owner");
  const std::string id = o.makeArtifact();
  // Asked before it exists: what the instance remembered of the name must not outlive the add.
  EXPECT_EQ(svc.client("docs.example.test").get("/healthz").body, "ok");
  auto added = o.add(id, "docs.example.test");
  ASSERT_EQ(added.status, 201);
  EXPECT_EQ(domainOf(added).at("status").as_string(), "active");
  // The time is set even though no check took place.
  EXPECT_TRUE(domainOf(added).at("verified_at").is_string());
  EXPECT_EQ(svc.client("docs.example.test").get("/").body, "home");
  EXPECT_EQ(o.remove(id, "docs.example.test").status, 200);
  EXPECT_EQ(svc.client("docs.example.test").get("/healthz").body, "ok");
}

// Sends the same requests to the artifact's own host and to a custom domain and expects the same
// answers, so a difference between the two fails in the loop.
TEST(Domains, ServedExactlyAsTheArtifactsHost) {
  E2E_REQUIRE_ENV();
  e2e::ServiceOptions opts;
  opts.env["DOMAIN_VERIFICATION"] = "none";
  e2e::Service svc(opts);
  Owner o(svc, "owner");
  const std::string id = o.makeArtifact();
  ASSERT_EQ(o.add(id, "Docs.Example.Test").status, 201);
  ASSERT_EQ(o.settings(id, R"({"site": true, "password": "hunter22"})").status, 200);

  auto plain = svc.client(id + ".quorvel.test");
  // The name was added as "Docs.Example.Test" and is asked for in other capitals and with a port;
  // both must lead to the same domain.
  auto custom = svc.client("DOCS.example.test:443");
  for (auto* c : {&plain, &custom}) {
    auto locked = c->get("/about");
    EXPECT_EQ(locked.status, 401);
    EXPECT_EQ(locked.header("WWW-Authenticate"), "Basic realm=\"artifact\", charset=\"UTF-8\"");
    // Basic credentials are "user:password"; the user part is left empty, so the password alone
    // decides.
    auto open = c->get("/about", {{"Authorization", "Basic " + base64(":hunter22")}});
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.body, "about");  // site mode: /about serves about.html
    EXPECT_FALSE(open.has("X-Frame-Options"));
    // The cookie it set lets later requests in; it is the host's own.
    EXPECT_EQ(open.header("Set-Cookie").value_or("").find("Domain"), std::string::npos);
    // Sent without credentials, so it succeeds only if the cookie was set and is accepted. The
    // check before it would also pass with no cookie at all.
    EXPECT_EQ(c->get("/").body, "home");
  }
  // The application's session is never read there: its routes are the artifact's paths.
  auto session = o.client().cookie("quorvel_session");
  // Must be an ASSERT: the value is dereferenced below.
  ASSERT_TRUE(session);
  auto api = svc.client("docs.example.test");
  api.setCookie("quorvel_session", *session);
  // The password is sent along so that the lock does not answer first with 401. The 404 then shows
  // that /api/me was looked up among the artifact's files.
  auto me = api.get("/api/me", {{"Authorization", "Basic " + base64(":hunter22")}});
  EXPECT_EQ(me.status, 404);
  // "owner" is the name the user signed in with, which the application's /api/me could give away.
  EXPECT_EQ(me.body.find("owner"), std::string::npos);

  // A change of the settings reaches the custom domain as it does the artifact's host.
  ASSERT_EQ(o.settings(id, R"({"password": null, "site": false})").status, 200);
  // A new client holds no cookie from before, so getting about.html shows that the password is
  // gone. The 404 for /about shows that site mode is off.
  auto fresh = svc.client("docs.example.test");
  EXPECT_EQ(fresh.get("/about").status, 404);
  EXPECT_EQ(fresh.get("/about.html").body, "about");
}

// Sets up names in different states and asks for each whether a certificate may be issued. No
// lookup can succeed here, so the active states are written straight into the database.
TEST(Domains, CertificateAskAllowsOnlyNamesThatServe) {
  E2E_REQUIRE_ENV();
  e2e::ServiceOptions opts;
  opts.env["LOG_EVENTS"] = "on";
  opts.env["DNS_SERVERS"] = nowhere();
  e2e::Service svc(opts);
  Owner o(svc, "owner");
  const std::string id = o.makeArtifact();
  const std::string deleted = o.makeArtifact();
  ASSERT_EQ(o.add(id, "pending.example.test").status, 201);
  ASSERT_EQ(o.add(id, "active.example.test").status, 201);
  svc.sql().exec("UPDATE artifact_domains SET status = 'active' WHERE name = 'active.example.test'");
  // Version 3 is current, 2 is kept, 1 was pruned.
  svc.sql().exec("DELETE FROM artifact_versions WHERE artifact_id = $1", {id});
  // Version 3 gets no row of its own, yet "--v3" is expected to be allowed because it is the
  // current number in artifacts. Version 2 is allowed through this row; 1 and 4 have neither and
  // are refused.
  svc.sql().exec("INSERT INTO artifact_versions(artifact_id, version, file_count, size_bytes) VALUES ($1, 2, 0, 0)", {id});
  svc.sql().exec("UPDATE artifacts SET version = 3 WHERE id = $1", {id});
  // An alias of the kept version, and one past its expiry.
  svc.sql().exec("INSERT INTO artifact_aliases(artifact_id, name, version, expires_at) VALUES "
                 "($1, 'pr-1', 2, NULL), ($1, 'old', 2, now() - interval '1 day')",
                 {id});
  // The domain is made active before its artifact is deleted, so that the 404 expected for it
  // comes from the deletion and not from a pending status.
  ASSERT_EQ(o.add(deleted, "gone.example.test").status, 201);
  svc.sql().exec("UPDATE artifact_domains SET status = 'active' WHERE name = 'gone.example.test'");
  ASSERT_EQ(o.client().request("DELETE", "/api/artifacts/" + deleted, {}, "").status, 200);

  // Has the form of an artifact's id but belongs to none, so the lookup and not the syntax has to
  // refuse it.
  const std::string unknownID = "0a1b2c3d-0000-4000-8000-00000000000a";
  // Near misses stand beside the names that serve: "--v02" is not another spelling of "--v2", the
  // alias "pr-1" counts only with its own artifact, and "old" has expired. Capitals and a final
  // dot make no difference, as when a domain is added.
  const std::pair<std::string, int> cases[] = {
      {"active.example.test", 200},
      {"ACTIVE.example.test.", 200},
      {"quorvel.test", 200},
      {"www.quorvel.test", 200},
      {id + ".quorvel.test", 200},
      {id + "--v3.quorvel.test", 200},
      {id + "--v2.quorvel.test", 200},
      {id + "--v1.quorvel.test", 404},
      {id + "--v4.quorvel.test", 404},
      {id + "--v02.quorvel.test", 404},
      {"pr-1--" + id + ".quorvel.test", 200},
      {"old--" + id + ".quorvel.test", 404},
      {"nope--" + id + ".quorvel.test", 404},
      {"pr-1--" + unknownID + ".quorvel.test", 404},
      {"pending.example.test", 404},
      {deleted + ".quorvel.test", 404},
      {"gone.example.test", 404},
      {unknownID + ".quorvel.test", 404},
      {"api.quorvel.test", 404},
      {"a.b.quorvel.test", 404},
      {"random.example.test", 404},
      {"127.0.0.1", 404},
      {"", 404},
  };
  for (const auto& [name, status] : cases) {
    SCOPED_TRACE(name);
    auto r = svc.client().get("/tls/allowed?domain=" + name);
    EXPECT_EQ(r.status, status);
  }
  // A missing parameter gets the same answer as the empty name in the table.
  auto missing = svc.client().get("/tls/allowed");
  EXPECT_EQ(missing.status, 404);
  // Refusals are logged when events are; a front server that asks by
  // address gets the same answers.
  EXPECT_TRUE(svc.waitForLine("tls: no certificate for \"random.example.test\"", 5s));
  EXPECT_EQ(svc.client("127.0.0.1:" + std::to_string(svc.port())).get("/tls/allowed?domain=active.example.test").status, 200);
}

// Whether the listener named `name` has issued its LISTEN and waits idle.
bool listening(e2e::Service& svc, const std::string& name) {
  return eventually([&] {
    // The query column keeps the last statement of an idle connection, so LISTEN together with
    // idle means it has completed. The count comes back as text, hence the comparison with "1".
    return svc.sql().value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                           "application_name = $1 AND query LIKE 'LISTEN%' AND state = 'idle'",
                           {name}) == "1";
  });
}

// Runs two instances on one database and changes domains through the first. The second has already
// answered for the name, so it must drop what it remembers both when the name is added and when it
// is removed.
TEST(Domains, AChangeThroughOneInstanceReachesTheOther) {
  E2E_REQUIRE_ENV();
  e2e::ServiceOptions opts;
  opts.env["DOMAIN_VERIFICATION"] = "none";
  e2e::Service a(opts);
  e2e::ServiceOptions second = opts;
  // Adds a parameter to the URL: after "?" if it has none yet, otherwise after "&". The name tells
  // the second instance's connections apart in pg_stat_activity.
  second.databaseURL = a.databaseURL() + (a.databaseURL().find('?') == std::string::npos ? "?" : "&") +
                       "application_name=instance-b";
  // The artifact's files are uploaded through the first instance, and the second has to serve
  // them, so both use one directory.
  second.env["DATA_DIR"] = a.dataDir();
  e2e::Service b(second);
  // PostgreSQL does not keep notifications for sessions that are not listening yet. Without this
  // wait, the add below could come too early and the second instance would miss it.
  ASSERT_TRUE(listening(a, "instance-b listener"));
  Owner o(a, "owner");
  const std::string id = o.makeArtifact();

  // B has answered for the name as the application's, and remembers that.
  auto seen = b.client("docs.example.test");
  EXPECT_EQ(seen.get("/healthz").body, "ok");
  EXPECT_EQ(seen.get("/healthz").body, "ok");
  ASSERT_EQ(o.add(id, "docs.example.test").status, 201);
  // The news travels between processes, so this polls where the single-instance tests ask once.
  EXPECT_TRUE(eventually([&] { return b.client("docs.example.test").get("/").body == "home"; }));
  EXPECT_EQ(asked(b, "docs.example.test"), 200);

  ASSERT_EQ(o.remove(id, "docs.example.test").status, 200);
  // Back to the application's answer: the removal has to reach the second instance as the add did.
  EXPECT_TRUE(eventually([&] { return b.client("docs.example.test").get("/healthz").body == "ok"; }));
  EXPECT_EQ(asked(b, "docs.example.test"), 404);
}

}  // namespace

// DATABASE_READ_URL against a real streaming replica: the existence and
// session lookups go to it, whatever it has not replayed yet is found on the
// primary, and token lookups (they write last_used_at) stay on the primary.
#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "harness.h"

namespace {

using e2e::Client;
using e2e::HttpResponse;
using e2e::Service;
using e2e::ServiceOptions;

std::string artifactIdOf(const HttpResponse& r) {
  return std::string(boost::json::parse(r.body).at("artifact").at("id").as_string());
}

std::string upload(Client& c, const std::string& body) {
  auto r = c.post("/api/artifacts?path=index.html", body, {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(r.status, 201) << r.body;
  return r.status == 201 ? artifactIdOf(r) : std::string();
}

struct Replicated {
  e2e::PrivateCluster primary;
  e2e::ReplicaCluster replica{primary};
  std::unique_ptr<Service> svc;

  Replicated() {
    ServiceOptions o;
    o.databaseURL = primary.url();
    o.env["DATABASE_READ_URL"] = replica.url();
    svc = std::make_unique<Service>(o);
  }
  Client host(const std::string& id) { return svc->client(id + "." + svc->baseDomain()); }
};

TEST(ReadReplica, LookupsGoToTheReplicaAndFallBackToThePrimary) {
  E2E_REQUIRE_ENV();
  Replicated r;
  Service& svc = *r.svc;
  Client owner = svc.client();
  const auto alice = svc.signIn(owner, "alice");
  const std::string kept = upload(owner, "kept");
  const std::string doomed = upload(owner, "doomed");
  auto created = owner.postJSON("/api/tokens", R"({"name": "ci"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string secret(boost::json::parse(created.body).as_object().at("secret").as_string());
  Client doomedSession = svc.client();
  svc.signIn(doomedSession, "carol");
  r.replica.catchUp(r.primary);

  // From here on the replica knows only what it had at this point.
  r.replica.pauseReplay();

  // What it does not know yet is found on the primary: a new artifact is
  // served and a new login is signed in, on its own and beside an older
  // session of the same user (every cookie is judged, so the primary is
  // asked when the replica misses one).
  const std::string fresh = upload(owner, "fresh");
  EXPECT_EQ(r.host(fresh).get("/").body, "fresh");
  Client newLogin = svc.client();
  svc.signIn(newLogin, "bob");
  EXPECT_EQ(newLogin.get("/api/me").status, 200);
  svc.sql().exec("INSERT INTO sessions(token, user_id, expires_at) VALUES ('fresh-alice', $1, now() + interval '1 day')",
                 {std::to_string(alice.id)});
  Client twoCookies = svc.client();
  const HttpResponse both =
      twoCookies.get("/api/me", {{"Cookie", "quorvel_session=fresh-alice; quorvel_session=" + alice.token}});
  EXPECT_EQ(both.status, 200) << both.body;
  EXPECT_FALSE(both.has("Set-Cookie"));

  // The lookups do go to the replica: rows deleted on the primary (the
  // artifact's files stay on disk) are still found there. That is the lag
  // a replica brings, and accepted: once it has replayed, they are gone.
  svc.sql().exec("DELETE FROM artifacts WHERE id = $1", {doomed});
  svc.sql().exec("DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE username = 'carol')");
  // A replica query that failed under load (a slow connect) rests the
  // replica for a few seconds, so its answer is waited for a little.
  auto eventually200 = [](auto&& get) {
    for (int i = 0; i < 80; ++i) {
      if (get() == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(eventually200([&] { return r.host(doomed).get("/").status; }));
  EXPECT_TRUE(eventually200([&] { return doomedSession.get("/api/me").status; }));

  // Tokens are looked up on the primary: a revoked one is refused at once.
  const e2e::HeaderList bearer = {{"Authorization", "Bearer " + secret}};
  Client script = svc.client();
  EXPECT_EQ(script.get("/api/me", bearer).status, 200);
  svc.sql().exec("DELETE FROM api_tokens");
  EXPECT_EQ(script.get("/api/me", bearer).status, 401);

  r.replica.resumeReplay();
  r.replica.catchUp(r.primary);
  EXPECT_EQ(r.host(doomed).get("/").status, 404);
  EXPECT_EQ(doomedSession.get("/api/me").status, 401);

  // A replica that is gone: the primary answers.
  r.replica.stop();
  EXPECT_EQ(r.host(kept).get("/").body, "kept");
  EXPECT_EQ(owner.get("/api/me").status, 200);
  EXPECT_EQ(r.host(doomed).get("/").status, 404);
}

// A site-mode row is kept only as the primary has it: a row that the
// lagging replica still has from before a change would otherwise be kept
// after that change's notification, with no further one to drop it.
TEST(ReadReplica, SiteModeRowsAreKeptAsThePrimaryHasThem) {
  E2E_REQUIRE_ENV();
  Replicated r;
  Service& svc = *r.svc;
  Client owner = svc.client();
  svc.signIn(owner, "alice");
  const std::string site = upload(owner, "home");
  const std::string witness = upload(owner, "witness");
  const e2e::HeaderList json = {{"Content-Type", "application/json"}};
  auto on = owner.request("PUT", "/api/artifacts/" + site + "/settings", json, R"({"site": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  r.replica.catchUp(r.primary);
  r.replica.pauseReplay();

  // The lookups do go to the replica: a files-mode row deleted on the
  // primary is still found there (waited for a little, as above).
  svc.sql().exec("DELETE FROM artifacts WHERE id = $1", {witness});
  bool replicaAnswers = false;
  for (int i = 0; i < 80 && !replicaAnswers; ++i) {
    replicaAnswers = r.host(witness).get("/").status == 200;
    if (!replicaAnswers) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(replicaAnswers);

  Client visitor = r.host(site);
  EXPECT_EQ(visitor.get("/").body, "home");
  auto locked = owner.request("PUT", "/api/artifacts/" + site + "/settings", json, R"({"password": "hunter22"})");
  ASSERT_EQ(locked.status, 200) << locked.body;
  // The replica has no password yet; the answers are the primary's, from
  // the first one on, and stay so once nothing more is announced.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(visitor.get("/").status, 401) << "request " << i;
  r.replica.resumeReplay();
  r.replica.catchUp(r.primary);
  EXPECT_EQ(visitor.get("/").status, 401);
}

}  // namespace

// DATABASE_READ_URL against a real streaming replica: the artifact and
// session lookups go to it, whatever it has not replayed yet is found on the
// primary, and token lookups (they write last_used_at) stay on the primary.
// A change of an artifact's row is enforced at once however far the
// replica lags, and a replica lagging past DATABASE_READ_MAX_LAG_SECONDS is
// not used.
//
// That a lookup went to the replica is seen from a change made on the
// primary that announces nothing (triggers off for that session): the
// replica, paused, still has the row as it was.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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

// Asks until `get` answers `status`, for at most `limit`.
bool becomes(int status, const std::function<int()>& get, std::chrono::milliseconds limit = 30s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (get() == status) return true;
  return false;
}

struct Replicated {
  e2e::PrivateCluster primary;
  e2e::ReplicaCluster replica{primary};
  std::unique_ptr<Service> svc;
  e2e::Sql silent{primary.url()};  // changes that announce nothing

  // `maxLag`: DATABASE_READ_MAX_LAG_SECONDS, high where the test is about
  // what the replica answers, not about when it is left.
  explicit Replicated(const std::string& maxLag = "3600") {
    svc = std::make_unique<Service>(optionsFor(maxLag));
    silent.exec("SET session_replication_role = replica");
  }
  ServiceOptions optionsFor(const std::string& maxLag) const {
    ServiceOptions o;
    o.databaseURL = primary.url();
    o.env["DATABASE_READ_URL"] = replica.url();
    o.env["DATABASE_READ_MAX_LAG_SECONDS"] = maxLag;
    return o;
  }
  // A second instance on the same database, data folder and replica.
  std::unique_ptr<Service> second(const std::string& maxLag = "3600") const {
    ServiceOptions o = optionsFor(maxLag);
    o.databaseURL += (o.databaseURL.find('?') == std::string::npos ? "?" : "&") + std::string("application_name=b");
    o.env["DATA_DIR"] = svc->dataDir();
    return std::make_unique<Service>(o);
  }
  Client host(const std::string& id) const { return host(*svc, id); }
  static Client host(const Service& on, const std::string& id) { return on.client(id + "." + on.baseDomain()); }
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
  // artifact's files stay on disk) without an announcement are still found
  // there. That is the lag a replica brings, and accepted for what is not
  // announced: once it has replayed, they are gone.
  r.silent.exec("DELETE FROM artifacts WHERE id = $1", {doomed});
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

// A site-mode row is kept only as current as the primary has it: a row that
// the lagging replica still has from before a change would otherwise be
// kept after that change's notification, with no further one to drop it.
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
  // primary unannounced is still found there (waited for a little, as above).
  r.silent.exec("DELETE FROM artifacts WHERE id = $1", {witness});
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

// However far the replica lags, a change of an artifact's settings or its
// existence holds on every instance from the next request: on the one that
// made it at once, on another as soon as the change is announced to it.
TEST(ReadReplica, ChangesOfAnArtifactHoldAtOnceOnEveryInstance) {
  E2E_REQUIRE_ENV();
  Replicated r;
  Service& a = *r.svc;
  const auto b = r.second();
  Client owner = a.client();
  a.signIn(owner, "alice");
  const e2e::HeaderList json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> change;
    bool madeThroughA;  // else directly on the primary: no instance made it
    int status;
  };
  const Case cases[] = {
      {"password set",
       [&](const std::string& id) {
         auto set = owner.request("PUT", "/api/artifacts/" + id + "/settings", json, R"({"password": "hunter22"})");
         ASSERT_EQ(set.status, 200) << set.body;
       },
       true, 401},
      {"expiry moved into the past",
       [&](const std::string& id) {
         auto set = owner.request("PUT", "/api/artifacts/" + id + "/settings", json,
                                  R"({"expires_at": "2001-02-03T04:05:06Z"})");
         ASSERT_EQ(set.status, 200) << set.body;
       },
       true, 410},
      {"expired on the primary",
       [&](const std::string& id) {
         a.sql().exec(
             "INSERT INTO artifact_settings(artifact_id, expires_at) VALUES ($1, now() - interval '1 minute') "
             "ON CONFLICT (artifact_id) DO UPDATE SET expires_at = EXCLUDED.expires_at",
             {id});
       },
       false, 410},
      {"deleted", [&](const std::string& id) { ASSERT_EQ(owner.del("/api/artifacts/" + id).status, 200); }, true, 404},
      {"deleted on the primary", [&](const std::string& id) { a.sql().exec("DELETE FROM artifacts WHERE id = $1", {id}); },
       false, 404},
  };
  // Every artifact existed, and was served by both, before the replica stopped.
  std::vector<std::string> ids;
  for (const auto& tc : cases) {
    ids.push_back(upload(owner, tc.name));
    for (const Service* on : {&a, b.get()}) EXPECT_EQ(Replicated::host(*on, ids.back()).get("/").status, 200);
  }
  r.replica.catchUp(r.primary);
  r.replica.pauseReplay();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    tc.change(ids[i]);
    Client onA = Replicated::host(a, ids[i]), onB = Replicated::host(*b, ids[i]);
    if (tc.madeThroughA) {
      EXPECT_EQ(onA.get("/").status, tc.status) << "the instance that made the change";
    }
    // Announced to the others, and to A when it was not its own change.
    for (Client* c : {&onA, &onB}) {
      ASSERT_TRUE(becomes(tc.status, [&] { return c->get("/").status; })) << c->get("/").body;
      for (int n = 0; n < 10; ++n) EXPECT_EQ(c->get("/").status, tc.status) << "request " << n;
    }
  }
  r.replica.resumeReplay();
}

// A replica further behind than DATABASE_READ_MAX_LAG_SECONDS is left for
// the primary, sessions included, for as long as it lags.
TEST(ReadReplica, AReplicaLaggingPastTheBoundIsLeft) {
  E2E_REQUIRE_ENV();
  Replicated r("1");
  Service& svc = *r.svc;
  Client owner = svc.client();
  svc.signIn(owner, "alice");
  const std::string witness = upload(owner, "witness");
  Client carol = svc.client();
  svc.signIn(carol, "carol");
  r.replica.catchUp(r.primary);
  r.replica.pauseReplay();

  // Unannounced, so only the primary knows: the replica, within its bound,
  // would still answer 200 for both.
  r.silent.exec("DELETE FROM artifacts WHERE id = $1", {witness});
  r.silent.exec("DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE username = 'carol')");
  EXPECT_TRUE(becomes(401, [&] { return carol.get("/api/me").status; }));
  EXPECT_TRUE(becomes(404, [&] { return r.host(witness).get("/").status; }));
  // Left for good while it lags: the primary keeps answering.
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(carol.get("/api/me").status, 401) << "request " << n;
    EXPECT_EQ(r.host(witness).get("/").status, 404) << "request " << n;
  }
  EXPECT_EQ(owner.get("/api/me").status, 200);
  r.replica.resumeReplay();
}

// While an instance's listener is lost, a change could go unannounced to
// it: its artifact rows are read on the primary until it listens again and
// the replica has replayed what the primary had by then.
TEST(ReadReplica, ALostListenerSendsArtifactRowsToThePrimary) {
  E2E_REQUIRE_ENV();
  Replicated r;
  Service& svc = *r.svc;
  Client owner = svc.client();
  svc.signIn(owner, "alice");
  const std::string id = upload(owner, "page");
  r.replica.catchUp(r.primary);
  r.replica.pauseReplay();
  Client visitor = r.host(id);

  // Unannounced: the replica answers, from the row as it was.
  r.silent.exec(
      "INSERT INTO artifact_settings(artifact_id, expires_at) VALUES ($1, now() - interval '1 minute') "
      "ON CONFLICT (artifact_id) DO UPDATE SET expires_at = EXCLUDED.expires_at",
      {id});
  ASSERT_TRUE(becomes(200, [&] { return visitor.get("/").status; }));

  // The listener's connection ends, and new ones are refused: it stays lost.
  // Said from another database: no session may turn away its own.
  e2e::Sql other("postgres://postgres@127.0.0.1:" + std::to_string(r.primary.port()) + "/postgres?sslmode=disable");
  other.exec("ALTER DATABASE quorvel ALLOW_CONNECTIONS false");
  auto listener = svc.sql().exec(
      "SELECT pid::text FROM pg_stat_activity WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  ASSERT_EQ(listener.size(), 1u);
  svc.sql().exec("SELECT pg_terminate_backend($1::int)", {*listener[0][0]});
  EXPECT_TRUE(becomes(410, [&] { return visitor.get("/").status; }));
  for (int n = 0; n < 10; ++n) EXPECT_EQ(visitor.get("/").status, 410) << "request " << n;

  // Listening again, it does not take the replica's word for what it missed.
  other.exec("ALTER DATABASE quorvel ALLOW_CONNECTIONS true");
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (svc.sql().value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                        "query LIKE 'LISTEN%' AND state = 'idle'") == "1")
      break;
  for (int n = 0; n < 10; ++n) EXPECT_EQ(visitor.get("/").status, 410) << "request " << n;
  r.replica.resumeReplay();
}

}  // namespace

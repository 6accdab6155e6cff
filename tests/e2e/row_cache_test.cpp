// Two instances on one database and one data folder, and the host rows of
// site-mode artifacts that each keeps: a change made through one is seen by
// the other within 100 ms, and while the other's listening connection is
// lost it keeps nothing, so no request there sees a row from before a change.
//
// Whether an instance answers from a kept row is seen from outside: the
// artifact's expiry is moved into the past with the database's triggers
// off for that session (no notification goes out), so an instance that
// reads the row answers 410 and one that keeps it does not.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::HeaderList;
using e2e::HttpResponse;
using e2e::Service;
using e2e::ServiceOptions;

const std::string kBoundary = "----row-cache-boundary-81c3";
const std::string kInstanceB = "instance-b";

std::string withParam(const std::string& url, const std::string& kv) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + kv;
}

// A deploy form: one part per file, named by its path.
std::string formOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  for (const auto& [path, content] : files)
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + path + "\"; filename=\"blob\"\r\n\r\n" +
         content + "\r\n";
  return b + "--" + kBoundary + "--\r\n";
}

class RowCache : public testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_ENV();
    a_ = std::make_unique<Service>();
    ServiceOptions o;
    // Named, so that its listening connection can be told from A's.
    o.databaseURL = withParam(a_->databaseURL(), "application_name=" + kInstanceB);
    o.env["DATA_DIR"] = a_->dataDir();
    b_ = std::make_unique<Service>(o);
    api_ = std::make_unique<Client>(a_->client());
    a_->signIn(*api_, "owner");
    silent_ = std::make_unique<e2e::Sql>(a_->databaseURL());
    silent_->exec("SET session_replication_role = replica");
    // Both listen before anything is kept.
    ASSERT_TRUE(waitListening(kInstanceB + " listener"));
    ASSERT_TRUE(waitListening("quorvel listener"));
  }
  void TearDown() override {
    if (a_) allowConnections(true);
  }
  // Said from another database: no session may turn away its own.
  void allowConnections(bool allow) {
    e2e::Sql(e2e::testClusterURL()).exec("ALTER DATABASE " + database() + " ALLOW_CONNECTIONS " + (allow ? "true" : "false"));
  }

  // Whether the listener named `name` has issued its LISTEN and waits idle.
  bool waitListening(const std::string& name) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (a_->sql().value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                          "application_name = $1 AND query LIKE 'LISTEN%' AND state = 'idle'",
                          {name}) == "1")
        return true;
    return false;
  }
  std::string database() { return *a_->sql().value("SELECT current_database()"); }

  HttpResponse deploy(const std::string& target, const std::vector<std::pair<std::string, std::string>>& files) {
    return api_->post(target, formOf(files), {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  }
  HttpResponse settings(const std::string& id, const std::string& json) {
    return api_->request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}}, json);
  }
  // A new artifact with a home and an about page; `json` is its settings.
  std::string makeSite(const std::string& json) {
    auto made = deploy("/api/deploy?name=site", {{"index.html", "home"}, {"about.html", "about"}});
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string id(boost::json::parse(made.body).at("artifact").at("id").as_string());
    auto set = settings(id, json);
    EXPECT_EQ(set.status, 200) << set.body;
    return id;
  }
  static Client host(const Service& svc, const std::string& id) { return svc.client(id + ".quorvel.test"); }

  // Whether `svc` answers `path` of artifact `id` from a kept row. It asks
  // first, so that it may keep it, and tries for `within`: the
  // notification of an earlier change may come after that first request
  // and drop what it kept. The expiry is put back with a notification, so
  // that a row read meanwhile is not kept with it.
  bool servedFromKeptRow(const Service& svc, const std::string& id, const std::string& path = "/about",
                         std::chrono::milliseconds within = 500ms) {
    Client c = host(svc, id);
    for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (answersFromKeptRow(c, id, path)) return true;
    return false;
  }
  // Whether `svc` comes, within `within`, to read the row for a request: a
  // change made without a notification shows at once.
  bool becomesUncached(const Service& svc, const std::string& id, std::chrono::milliseconds within) {
    Client c = host(svc, id);
    for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (!answersFromKeptRow(c, id, "/about")) return true;
    return false;
  }
  // One try of the above.
  bool answersFromKeptRow(Client& c, const std::string& id, const std::string& path) {
    c.get(path);
    silent_->exec("UPDATE artifact_settings SET expires_at = now() - interval '1 day' WHERE artifact_id = $1", {id});
    const int status = c.get(path).status;
    a_->sql().exec("UPDATE artifact_settings SET expires_at = NULL WHERE artifact_id = $1", {id});
    return status != 410;
  }

  std::unique_ptr<Service> a_, b_;
  std::unique_ptr<Client> api_;
  std::unique_ptr<e2e::Sql> silent_;  // changes that notify nobody
};

struct Expect {
  std::string path;
  HeaderList headers;
  int status;
  std::string body;  // checked when not empty
};

bool matches(const HttpResponse& r, const Expect& e) {
  return r.status == e.status && (e.body.empty() || r.body == e.body);
}

// Asks every 2 ms until the answer is as expected; how long that took, or
// nothing once `limit` has passed.
std::optional<std::chrono::microseconds> seenWithin(Client& c, const Expect& e, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  for (;;) {
    const bool ok = matches(c.request("GET", e.path, e.headers), e);
    const auto took = Clock::now() - start;
    if (ok) return std::chrono::duration_cast<std::chrono::microseconds>(took);
    if (took > limit) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

TEST_F(RowCache, ChangesThroughOneInstanceReachTheOtherWithin100ms) {
  const std::string id = makeSite(R"({"site": true})");
  const HeaderList html = {{"Accept", "text/html"}};
  struct Case {
    const char* name;
    std::function<HttpResponse()> change;
    Expect after;
  };
  const Case cases[] = {
      {"password set", [&] { return settings(id, R"({"password": "hunter22"})"); }, {"/about", {}, 401, ""}},
      {"password removed", [&] { return settings(id, R"({"password": null})"); }, {"/about", {}, 200, "about"}},
      {"single-page app", [&] { return settings(id, R"({"spa": true})"); }, {"/no/such/page", html, 200, "home"}},
      {"site mode off", [&] { return settings(id, R"({"site": false, "spa": false})"); }, {"/about", {}, 404, ""}},
      {"site mode on", [&] { return settings(id, R"({"site": true})"); }, {"/about", {}, 200, "about"}},
      {"deploy",
       [&] {
         return deploy("/api/artifacts/" + id + "/deploy", {{"index.html", "home 2"}, {"about.html", "about 2"}});
       },
       {"/about", {}, 200, "about 2"}},
      {"deleted", [&] { return api_->del("/api/artifacts/" + id); }, {"/about", {}, 404, ""}},
  };
  Client onA = host(*a_, id), onB = host(*b_, id);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both keep the row, when it says site mode.
    const bool site = std::string(tc.name) != "site mode on";
    EXPECT_EQ(servedFromKeptRow(*a_, id), site);
    EXPECT_EQ(servedFromKeptRow(*b_, id), site);
    auto r = tc.change();
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
    // The instance that made the change answers from the new row at once.
    auto first = onA.request("GET", tc.after.path, tc.after.headers);
    EXPECT_TRUE(matches(first, tc.after)) << first.status << " " << first.body;
    auto took = seenWithin(onB, tc.after, 100ms);
    EXPECT_TRUE(took) << "instance B still answers from the old row after 100 ms";
    if (took) RecordProperty(std::string("propagation_us_") + tc.name, std::to_string(took->count()));
  }
}

TEST_F(RowCache, FilesModeRowsAreNeverKept) {
  auto made = deploy("/api/deploy?name=files", {{"index.html", "home"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(boost::json::parse(made.body).at("artifact").at("id").as_string());
  ASSERT_EQ(settings(id, R"({"listing": true})").status, 200);
  for (const Service* svc : {a_.get(), b_.get()}) EXPECT_FALSE(servedFromKeptRow(*svc, id, "/index.html"));
}

// While B's listener is lost (and new connections are refused, so it
// stays lost), B keeps nothing and reads every row; once it listens again
// it keeps rows again. None of this is logged.
TEST_F(RowCache, ALostListenerNeverLetsAStaleRowBeServed) {
  const std::string id = makeSite(R"({"site": true})");
  ASSERT_TRUE(servedFromKeptRow(*b_, id));
  const auto logBefore = b_->messages();

  allowConnections(false);
  auto listener = a_->sql().exec("SELECT pid::text FROM pg_stat_activity WHERE datname = current_database() AND application_name = $1",
                                 {kInstanceB + " listener"});
  ASSERT_EQ(listener.size(), 1u);
  a_->sql().exec("SELECT pg_terminate_backend($1::int)", {*listener[0][0]});
  ASSERT_TRUE(becomesUncached(*b_, id, 10s)) << "instance B still answers from its kept row";

  EXPECT_FALSE(servedFromKeptRow(*b_, id));
  auto r = settings(id, R"({"spa": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Every request after the change sees it: a kept row would answer 404.
  Client onB = host(*b_, id);
  for (int i = 0; i < 20; ++i) {
    auto page = onB.get("/no/such/page", {{"Accept", "text/html"}});
    ASSERT_EQ(page.status, 200) << "request " << i;
    EXPECT_EQ(page.body, "home");
  }

  allowConnections(true);
  ASSERT_TRUE(waitListening(kInstanceB + " listener"));
  EXPECT_TRUE(servedFromKeptRow(*b_, id, "/about", 10s));
  // After the new LISTEN, changes reach B again.
  ASSERT_EQ(settings(id, R"({"spa": false})").status, 200);
  EXPECT_TRUE(seenWithin(onB, {"/no/such/page", {{"Accept", "text/html"}}, 404, ""}, 100ms));

  EXPECT_EQ(b_->messages(), logBefore) << b_->log();
  EXPECT_EQ(b_->log().find("terminating connection"), std::string::npos) << "libpq's notice reached the log";
}

}  // namespace

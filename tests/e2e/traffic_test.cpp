// Requests and bytes per artifact and day: counted by every instance,
// written at stop (and every few seconds), read by the API and the page.
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace json = boost::json;
using e2e::Service;
using e2e::ServiceOptions;

// Puts the page straight into the instance's data directory, so a site exists without an upload;
// its artifacts row is inserted separately. The temporary stream closes at the end of the
// statement, so the file is complete before a request can ask for it.
void writeSite(const Service& svc, const std::string& id, const std::string& body) {
  fs::create_directories(fs::path(svc.dataDir()) / "artifacts" / id);
  std::ofstream(fs::path(svc.dataDir()) / "artifacts" / id / "index.html") << body;
}

// Two instances on one database count their own requests; both stops add
// them up, and a restarted instance adds to the same day.
TEST(Traffic, CountsAcrossInstancesAndRestarts) {
  E2E_REQUIRE_ENV();
  e2e::TestDatabase db;
  ServiceOptions o;
  o.databaseURL = db.url();
  Service a(o), b(o);
  auto owner = a.createUser("owner", "secret123");
  const std::string id = *a.sql().value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 's') RETURNING id::text",
                                        {std::to_string(owner.id)});
  // This artifact is never requested; it is there for the last check, that an unserved artifact
  // gets no row.
  const std::string other = *a.sql().value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 't') RETURNING id::text",
                                           {std::to_string(owner.id)});
  // Five bytes, so each full GET adds 5 to the byte total. Both instances need the file because
  // each is asked for the page.
  writeSite(a, id, "12345");
  writeSite(b, id, "12345");
  auto siteA = a.client(id + "." + a.baseDomain());
  auto siteB = b.client(id + "." + b.baseDomain());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(siteA.get("/").status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(siteB.get("/").status, 200);
  ASSERT_EQ(siteB.head("/").status, 200);
  // A missing file is not traffic of the site's.
  EXPECT_EQ(siteA.get("/missing.txt").status, 404);
  // Both stops come before the first read, so the totals don't depend on when a periodic write
  // happens.
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.log().find("traffic"), std::string::npos) << a.log();

  // Opens its own connection on each call, so it works while both instances are down. The day is
  // the UTC date, whatever the session's time zone.
  auto today = [&] {
    return db.url().empty() ? std::string() : *e2e::Sql(db.url()).value(
        "SELECT requests || ' ' || bytes FROM artifact_traffic WHERE artifact_id = $1 AND day = (now() AT TIME ZONE 'UTC')::date",
        {id});
  };
  // Requests: 3 + 2 GETs + 1 HEAD = 6. Bytes: 5 GETs of 5 = 25; the HEAD counts as a request but
  // adds no bytes, and the 404 adds to neither.
  EXPECT_EQ(today(), "6 25");
  a.start();
  ASSERT_EQ(siteA.get("/").status, 200);
  EXPECT_EQ(a.stop(), 0);
  // 6 + 1 and 25 + 5: the restarted instance must add to the stored row, not replace it.
  EXPECT_EQ(today(), "7 30");
  EXPECT_EQ(e2e::Sql(db.url()).value("SELECT count(*) FROM artifact_traffic WHERE artifact_id = $1", {other}), "0");
}

class TrafficApi : public e2e::ServiceSuite<TrafficApi> {
 protected:
  // Hides the base version of the same name, so it has to call that first. Without a service
  // nothing is seeded.
  static void SetUpTestSuite() {
    ServiceSuite::SetUpTestSuite();
    if (!svc_) return;
    owner_ = svc_->createUser("api-owner", "secret123").id;
    id_ = *svc_->sql().value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'a') RETURNING id::text",
                             {std::to_string(owner_)});
    // Three days ago and today, as earlier flushes left them, and a day past the window.
    svc_->sql().exec(
        "INSERT INTO artifact_traffic(artifact_id, day, requests, bytes) VALUES "
        "($1, (now() AT TIME ZONE 'UTC')::date - 3, 4, 400), ($1, (now() AT TIME ZONE 'UTC')::date, 2, 20), "
        "($1, (now() AT TIME ZONE 'UTC')::date - 40, 9, 9)",
        {id_});
  }
  static e2e::Client signedIn() {
    auto c = svc_->client();
    c.setCookie("quorvel_session", token_);
    return c;
  }
  // Runs before each test but inserts one session for the whole suite: the token stays set after
  // the first call.
  static void SetUpSession() {
    if (!token_.empty()) return;
    token_ = e2e::randomHex(64);
    svc_->sql().exec("INSERT INTO sessions(token, user_id, expires_at) VALUES ($1, $2, now() + interval '1 day')",
                     {token_, std::to_string(owner_)});
    e2e::noteSecret(token_);
  }
  void SetUp() override {
    ServiceSuite::SetUp();
    SetUpSession();
  }
  // Static because googletest builds a new fixture object for each test, while the owner, artifact
  // and session are shared.
  static inline std::int64_t owner_ = 0;
  static inline std::string id_, token_;
};

// Days oldest first, every day present, zeros where nothing was served.
TEST_F(TrafficApi, DaysOldestFirstWithZeros) {
  auto c = signedIn();
  auto r = c.get("/api/artifacts/" + id_ + "/traffic?days=5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // A value, not a reference: the parsed document is a temporary that ends with this statement.
  const auto days = json::parse(r.body).at("days").as_array();
  ASSERT_EQ(days.size(), 5u);
  std::string seen;
  for (const auto& d : days) seen += std::to_string(d.at("requests").as_int64()) + "/" + std::to_string(d.at("bytes").as_int64()) + " ";
  // Five days run from four days ago to today, so the row from three days ago is second and
  // today's is last.
  EXPECT_EQ(seen, "0/0 4/400 0/0 0/0 2/20 ");
  EXPECT_LT(std::string(days[0].at("date").as_string()), std::string(days[4].at("date").as_string()));
  // Without the parameter the window is 30 days; 90 is the largest accepted.
  EXPECT_EQ(json::parse(c.get("/api/artifacts/" + id_ + "/traffic").body).at("days").as_array().size(), 30u);
  EXPECT_EQ(json::parse(c.get("/api/artifacts/" + id_ + "/traffic?days=90").body).at("days").as_array().size(), 90u);
}

TEST_F(TrafficApi, RefusedAnswers) {
  auto c = signedIn();
  // Just outside each bound, then text, a sign, an empty value and a fraction. An empty value is
  // refused, unlike a missing parameter.
  for (const char* days : {"0", "91", "x", "-1", "", "1.5"}) {
    SCOPED_TRACE(days);
    auto r = c.get("/api/artifacts/" + id_ + "/traffic?days=" + days);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"days must be a whole number from 1 to 90"})" "\n");
  }
  EXPECT_EQ(c.get("/api/artifacts/00000000-0000-0000-0000-000000000000/traffic").status, 404);
  auto stranger = svc().client();
  svc().signIn(stranger, "stranger");
  // Someone else's artifact answers 404, the same status as an unknown id.
  EXPECT_EQ(stranger.get("/api/artifacts/" + id_ + "/traffic").status, 404);
  EXPECT_EQ(svc().client().get("/api/artifacts/" + id_ + "/traffic").status, 401);
}

// The artifact page shows the last 30 days as a labelled chart with the total.
TEST_F(TrafficApi, ThePageShowsTheChart) {
  auto c = signedIn();
  auto r = c.get("/artifacts/" + id_);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<svg class=\"traffic-chart\" role=\"img\" aria-labelledby=\"traffic-title\""), std::string::npos);
  // 4 + 2 requests and 400 + 20 bytes; counting the row from 40 days ago would give 15 and 429.
  EXPECT_NE(r.body.find("6 requests (420 B) in the last 30 days"), std::string::npos) << r.body;
  std::size_t bars = 0;
  for (std::size_t at = r.body.find("<rect "); at != std::string::npos; at = r.body.find("<rect ", at + 1)) ++bars;
  // One bar per day, including the 28 days without traffic.
  EXPECT_EQ(bars, 30u);
}

}  // namespace

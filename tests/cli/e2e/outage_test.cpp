// The deploy command while the service's database is down: by default the
// service answers a valid token 401 and the command gives up as it does for
// a bad token; with FAULT_STATUS=http it answers 503 and the command
// tries again before it reports the outage.
#include <string>
#include <vector>

#include "command.h"
#include "harness.h"

namespace {

using cli_e2e::Home;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DeployOutage, TokenRefusedByDefaultRetriedWithHttpFaults) {
  E2E_REQUIRE_ENV();
  struct Case {
    std::string name;
    std::string faultStatus;  // empty: unset
    std::size_t retries;
    std::string reported;  // in the command's last words
  };
  const Case cases[] = {
      {"default", "", 0, "token refused"},
      {"http", "http", 3, "503"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    e2e::PrivateCluster pg;
    e2e::ServiceOptions o;
    o.databaseURL = pg.url();
    if (!tc.faultStatus.empty()) o.env["FAULT_STATUS"] = tc.faultStatus;
    e2e::Service svc(o);
    auto [user, token] = cli_e2e::userWithToken(svc, "outage");
    Home home;
    const auto site = home.folder("site");
    home.write(site / "index.html", "<h1>hi</h1>");

    pg.stop();
    auto r = cli_e2e::run(home, {"deploy", site.string()}, cli_e2e::withToken(svc, token));
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.err, "answered 503; trying again"), tc.retries) << r.err;
    EXPECT_NE(r.err.find(tc.reported), std::string::npos) << r.err;
    if (tc.retries > 0) {
      EXPECT_EQ(r.err.find("token refused"), std::string::npos) << r.err;
    }
    EXPECT_EQ(svc.stop(), 0);
  }
}

}  // namespace

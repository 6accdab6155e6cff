// Start-up and shutdown of the real executable: configuration errors, the
// database retries, the first-administrator banner, the listening line,
// listen failures and the graceful stop.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Service;
using e2e::ServiceOptions;

// The service's banner must open and close with exactly this string, since it is compared as a
// whole message.
const std::string kRule(62, '=');

// A URL on a loopback port where nothing listens: every attempt is refused.
std::string deadDatabaseURL() {
  // The database name in the path has no influence here, because the connection is refused before
  // a database is selected.
  return "postgres://postgres@127.0.0.1:" + std::to_string(e2e::freePort()) + "/quorvel?sslmode=disable";
}

int portOf(const std::string& url) {
  std::smatch m;
  // The search starts at "@", so the colon between a user and a password is not taken for the one
  // before the port.
  static const std::regex re(R"(@[^/:?]+:(\d+))");
  if (!std::regex_search(url, m, re)) return 5432;
  return std::stoi(m[1]);
}

// quotedDomain arrives with its quotes and escapes in place, so a test spells out the quoted form
// it expects and does not repeat the service's quoting. Port and data folder are read from svc at
// the call.
std::string listeningLine(const Service& svc, const std::string& quotedDomain) {
  return "listening on :" + std::to_string(svc.port()) + " (base domain " + quotedDomain + ", data dir " +
         svc.dataDir() + ")";
}

TEST(Startup, ConfigurationErrorsEndWithStatusOne) {
  E2E_REQUIRE_ENV();
  const std::string baseDomainMessage = "config: BASE_DOMAIN is required (e.g. BASE_DOMAIN=";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;  // a message ending in "(e.g. BASE_DOMAIN=" is matched as a prefix
  };
  const Case cases[] = {
      {"base domain unset", {{"BASE_DOMAIN", std::nullopt}}, baseDomainMessage},
      {"base domain empty", {{"BASE_DOMAIN", ""}}, baseDomainMessage},
      {"base domain blanks", {{"BASE_DOMAIN", "  \t "}}, baseDomainMessage},
      {"scheme ftp", {{"PUBLIC_SCHEME", "ftp"}}, "config: PUBLIC_SCHEME must be http or https"},
      {"scheme with blank", {{"PUBLIC_SCHEME", " https"}}, "config: PUBLIC_SCHEME must be http or https"},
      {"quota zero", {{"USER_QUOTA_BYTES", "0"}}, "config: USER_QUOTA_BYTES must be > 0"},
      {"quota negative", {{"USER_QUOTA_BYTES", "-1"}}, "config: USER_QUOTA_BYTES must be > 0"},
      {"file limit zero", {{"MAX_FILE_BYTES", "0"}}, "config: MAX_FILE_BYTES must be > 0"},
      {"file limit negative", {{"MAX_FILE_BYTES", "-5"}}, "config: MAX_FILE_BYTES must be > 0"},
      {"artifact domain with a port", {{"ARTIFACT_DOMAIN", "content.test:80"}},
       "config: ARTIFACT_DOMAIN must be a domain name (e.g. ARTIFACT_DOMAIN=example-content.net)"},
      {"artifact domain above the base domain", {{"ARTIFACT_DOMAIN", "test"}},
       "config: ARTIFACT_DOMAIN must not be a parent domain of BASE_DOMAIN"},
      {"trusted proxy by name", {{"TRUSTED_PROXIES", "10.0.0.1 proxy"}},
       "config: TRUSTED_PROXIES: \"proxy\" is not an IP address or CIDR range"},
      {"trusted range too long", {{"TRUSTED_PROXIES", "10.0.0.0/40"}},
       "config: TRUSTED_PROXIES: \"10.0.0.0/40\" is not an IP address or CIDR range"},
      {"drain not a number", {{"SHUTDOWN_DRAIN_SECONDS", "soon"}},
       "config: SHUTDOWN_DRAIN_SECONDS must be a whole number of seconds from 0 to 86400"},
      {"grace negative", {{"SHUTDOWN_GRACE_SECONDS", "-10"}},
       "config: SHUTDOWN_GRACE_SECONDS must be a whole number of seconds from 0 to 86400"},
      {"read URL unparsable", {{"DATABASE_READ_URL", "replica:5432"}},
       "config: DATABASE_READ_URL: missing \"=\" after \"replica:5432\" in connection info string"},
      {"port file in a missing folder", {{"PORT_FILE", "/no-such-folder/port"}},
       "config: PORT_FILE must name a file in an existing folder (e.g. PORT_FILE=/run/quorvel/port)"},
      {"port file a folder", {{"PORT_FILE", "/tmp"}},
       "config: PORT_FILE must name a file in an existing folder (e.g. PORT_FILE=/run/quorvel/port)"},
      {"fault status unknown", {{"FAULT_STATUS", "503"}}, "config: FAULT_STATUS must be classic or http"},
      {"log events unknown", {{"LOG_EVENTS", "1"}}, "config: LOG_EVENTS must be on or off"},
      {"free bytes negative", {{"MIN_FREE_BYTES", "-1"}},
       "config: MIN_FREE_BYTES must be a whole number of bytes (0: no minimum)"},
      {"domain before scheme", {{"BASE_DOMAIN", ""}, {"PUBLIC_SCHEME", "x"}}, baseDomainMessage},
      {"scheme before quota",
       {{"PUBLIC_SCHEME", "x"}, {"USER_QUOTA_BYTES", "0"}},
       "config: PUBLIC_SCHEME must be http or https"},
      {"quota before file limit",
       {{"USER_QUOTA_BYTES", "0"}, {"MAX_FILE_BYTES", "0"}},
       "config: USER_QUOTA_BYTES must be > 0"},
  };
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} config: .*)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o;
    o.env = c.env;
    // Configuration comes first: the database is never contacted.
    o.databaseURL = deadDatabaseURL();
    o.waitForListening = false;
    Service svc(o);
    auto status = svc.waitExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running:\n" << svc.log();
    EXPECT_EQ(*status, 1);
    auto messages = svc.messages();
    ASSERT_EQ(messages.size(), 1u) << svc.log();
    if (c.want == baseDomainMessage) {
      EXPECT_TRUE(messages[0].starts_with(c.want) && messages[0].ends_with(")")) << messages[0];
      EXPECT_GT(messages[0].size(), c.want.size() + 1) << "no example domain";
    } else {
      EXPECT_EQ(messages[0], c.want);
    }
    EXPECT_TRUE(std::regex_match(svc.lines()[0], stamped)) << svc.lines()[0];
  }
}

// Starts the same service three times on one database, twice without users and once with one, and
// compares the banner and the stored tokens after each start.
TEST(Startup, BannerOnlyWhileThereAreNoUsers) {
  E2E_REQUIRE_ENV();
  e2e::TestDatabase db;
  ServiceOptions o;
  o.databaseURL = db.url();
  Service svc(o);
  e2e::Sql sql(db.url());

  // Built once from the first start's port, so the service has to keep its port across stop() and
  // start(). The group captures the token, 64 lower-case hex digits.
  const std::regex urlLine("^   http://quorvel\\.test:" + std::to_string(svc.port()) + "/signup\\?code=([0-9a-f]{64})$");
  // Checks the banner and its row in the database and returns the token, or "" when the banner is
  // malformed. It uses EXPECT because gtest's ASSERT macros need a function that returns void.
  auto checkBanner = [&]() -> std::string {
    auto m = svc.messages();
    EXPECT_GE(m.size(), 5u) << svc.log();
    // EXPECT_GE does not stop the function, so without this return the indexes up to 4 could run
    // past the end.
    if (m.size() < 5) return "";
    EXPECT_EQ(m[0], kRule);
    EXPECT_EQ(m[1], " No users found. One-time ADMIN signup URL (shown once):");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(m[2], match, urlLine)) << m[2];
    EXPECT_EQ(m[3], kRule);
    EXPECT_EQ(m[4], listeningLine(svc, "\"quorvel.test\""));
    if (match.empty()) return "";
    std::string token = match[1];
    // The cast prints a boolean as "true", while the uncast IS NULL results arrive in PostgreSQL's
    // short form "t". The fresh token must be an administrator's and unused.
    EXPECT_EQ(sql.exec("SELECT is_admin::text, used_by IS NULL, used_at IS NULL FROM signup_tokens WHERE token = $1",
                       {token}),
              (std::vector<e2e::SqlRow>{{"true", "t", "t"}}));
    return token;
  };

  std::string first = checkBanner();
  EXPECT_EQ(svc.stop(), 0);

  // Still no users: every start makes a new link; the earlier ones stay.
  svc.start();
  std::string second = checkBanner();
  // Two malformed banners would both return "" and fail here as well.
  EXPECT_NE(first, second);
  EXPECT_EQ(sql.value("SELECT count(*) FROM signup_tokens"), "2");
  EXPECT_EQ(svc.stop(), 0);

  // Created while the service is stopped, so the third start is the first that finds a user.
  svc.createUser("someone", "a-password");
  svc.start();
  auto m = svc.messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0], listeningLine(svc, "\"quorvel.test\"")) << "nothing may precede the listening line:\n" << svc.log();
  EXPECT_EQ(sql.value("SELECT count(*) FROM signup_tokens"), "2");
  // Existing tables and rows survive the schema script.
  EXPECT_EQ(sql.value("SELECT username FROM users"), "someone");
  EXPECT_EQ(svc.stop(), 0);
}

// With LOG_EVENTS on, the line after the listening line names the version
// and this instance's id (its lease row); the listening line is unchanged.
TEST(Startup, LogEventsNameTheVersionAndTheInstance) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["LOG_EVENTS"] = "on";
  Service svc(o);
  ASSERT_TRUE(svc.waitForLine("version ", 10s)) << svc.log();
  auto m = svc.messages();
  const auto at = std::find(m.begin(), m.end(), listeningLine(svc, "\"quorvel.test\""));
  ASSERT_NE(at, m.end()) << svc.log();
  ASSERT_NE(at + 1, m.end());
  const std::string instance = svc.sql().value("SELECT max(id)::text FROM instances").value_or("?");
  EXPECT_EQ(*(at + 1), "version 0.1.0, instance " + instance);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Startup, ListeningLineQuotesTheBaseDomain) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  // Trimmed and lower-cased first, then quoted with escapes.
  o.baseDomain = "  Q\"x\\Y\tb.Test ";
  Service svc(o);
  auto m = svc.messages();
  ASSERT_FALSE(m.empty());
  // Trimming and lower-casing leave q"x\y, a tab and b.test; the quote, the backslash and the tab
  // are then each logged as two characters. The line is taken from the back because the banner
  // precedes it while there are no users.
  EXPECT_EQ(m.back(), listeningLine(svc, R"("q\"x\\y\tb.test")"));
}

// PORT=0 (the harness's way): the port the system picked is in PORT_FILE,
// the listening line and the URLs the service writes.
TEST(Startup, PortZeroIsTheBoundPortEverywhere) {
  E2E_REQUIRE_ENV();
  Service svc;
  ASSERT_GT(svc.port(), 0);
  EXPECT_EQ(svc.messages().back(), listeningLine(svc, "\"quorvel.test\""));
  auto code = svc.bannerCode();
  ASSERT_TRUE(code) << svc.log();
  EXPECT_EQ(svc.messages()[2], "   http://quorvel.test:" + std::to_string(svc.port()) + "/signup?code=" + *code);
  EXPECT_EQ(svc.client().get("/healthz").status, 200);
}

TEST(Startup, AppURLInTheBannerFollowsSchemeAndPort) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["PUBLIC_SCHEME"] = "HTTPS";
  o.baseDomain = "Example.Test";
  Service svc(o);
  auto code = svc.bannerCode();
  ASSERT_TRUE(code) << svc.log();
  // Index 2 is the URL line, after the rule and the headline. The scheme and the domain come out
  // in lower case, and the port is written out with https too.
  EXPECT_EQ(svc.messages()[2], "   https://example.test:" + std::to_string(svc.port()) + "/signup?code=" + *code);
}

// Unreachable and malformed alike: 30 attempts a second apart, then the last error.
TEST(Startup, GivesUpOnADatabaseItCannotReach) {
  E2E_REQUIRE_ENV();
  for (const std::string url : {deadDatabaseURL(), std::string("postgres://%zz@/")}) {
    SCOPED_TRACE(url);
    ServiceOptions o;
    o.databaseURL = url;
    o.waitForListening = false;
    Service svc(o);
    auto status = svc.waitExit(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto m = svc.messages();
    ASSERT_EQ(m.size(), 1u) << svc.log();
    const std::string prefix = "database: cannot reach postgres: ";
    EXPECT_TRUE(m[0].starts_with(prefix)) << m[0];
    EXPECT_GT(m[0].size(), prefix.size()) << "the last attempt's error is missing";
  }
}

TEST(Startup, StopSignalWhileConnectingEndsAtOnce) {
  E2E_REQUIRE_ENV();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    // Each attempt goes through a proxy to a port nobody listens on, which
    // closes it at once: its count of connections is the count of attempts.
    e2e::TcpProxy proxy(e2e::freePort());
    ServiceOptions o;
    o.databaseURL = "postgres://postgres@127.0.0.1:" + std::to_string(proxy.port()) + "/quorvel?sslmode=disable";
    o.waitForListening = false;
    Service svc(o);
    // Let a few attempts fail first.
    for (auto until = Clock::now() + 30s; proxy.accepted() < 3 && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(proxy.accepted(), 3) << svc.log();
    ASSERT_FALSE(svc.waitExit(0ms).has_value()) << svc.log();
    svc.signal(sig);
    // The remaining attempts would take more than 25 s.
    auto status = svc.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << "the retries went on after the signal";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(svc.messages(), std::vector<std::string>{"database: context canceled"});
  }
}

TEST(Startup, DatabaseThatComesUpDuringTheRetries) {
  E2E_REQUIRE_ENV();
  e2e::PrivateCluster pg;
  pg.stop();
  // Through a proxy, whose count of connections shows the attempts made.
  e2e::TcpProxy proxy(portOf(pg.url()));
  ServiceOptions o;
  o.databaseURL = e2e::databaseURLWithPort(pg.url(), proxy.port());
  o.waitForListening = false;
  Service svc(o);
  for (auto until = Clock::now() + 30s; proxy.accepted() < 2 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(proxy.accepted(), 2) << "no retry while the database was down:\n" << svc.log();
  pg.start();
  ASSERT_TRUE(svc.waitUntilServing(40s)) << svc.log();
  for (const auto& m : svc.messages()) EXPECT_FALSE(m.starts_with("database:")) << m;
  EXPECT_EQ(svc.client().get("/healthz").status, 200);
  EXPECT_EQ(svc.stop(), 0);
}

// A database the schema script or the bootstrap cannot work with ends the start with one line.
TEST(Startup, SchemaAndBootstrapFailures) {
  E2E_REQUIRE_ENV();
  struct Case {
    const char* name;
    const char* existing;  // what the database holds before the start
    std::string wantPrefix;
    std::string wantInside;
  };
  const Case cases[] = {
      // An older "files" without the column that the index needs.
      {"schema script", "CREATE TABLE files (x int)", "database: migrate: ", "artifact_id"},
      // The script leaves an existing table alone; the insert of a text token then fails.
      {"bootstrap", "CREATE TABLE signup_tokens (token int PRIMARY KEY, is_admin boolean)", "bootstrap: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TestDatabase db;
    e2e::Sql(db.url()).exec(c.existing);
    ServiceOptions o;
    o.databaseURL = db.url();
    o.waitForListening = false;
    Service svc(o);
    auto status = svc.waitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto m = svc.messages();
    ASSERT_EQ(m.size(), 1u) << svc.log();
    EXPECT_TRUE(m[0].starts_with(c.wantPrefix)) << m[0];
    EXPECT_NE(m[0].find(c.wantInside), std::string::npos) << m[0];
    // The script is one implicit transaction: when it fails nothing of it stays.
    if (c.wantPrefix == "database: migrate: ")
      EXPECT_EQ(e2e::Sql(db.url()).value("SELECT count(*) FROM pg_tables WHERE tablename = 'users'"), "0");
  }
}

TEST(Startup, ListenFailures) {
  E2E_REQUIRE_ENV();
  // A port that is taken.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads back
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string takenPort = std::to_string(ntohs(a.sin_port));

  e2e::TestDatabase db;
  // With a user present no banner is printed, so the two messages counted below are the listening
  // line and the error.
  e2e::Sql(db.url()).exec("CREATE TABLE users (id BIGSERIAL PRIMARY KEY, username TEXT)");
  e2e::Sql(db.url()).exec("INSERT INTO users(username) VALUES ('x')");
  // 70000 lies above 65535, the highest port. Neither it nor the word is refused as a
  // configuration error; both get as far as the attempt to listen.
  for (std::string port : {takenPort, std::string("not-a-port"), std::string("70000")}) {
    SCOPED_TRACE("PORT=" + port);
    ServiceOptions o;
    o.databaseURL = db.url();
    o.env["PORT"] = port;
    o.waitForListening = false;
    Service svc(o);
    auto status = svc.waitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto m = svc.messages();
    ASSERT_EQ(m.size(), 2u) << svc.log();
    // The line is logged before the port is opened and repeats PORT as given, even when it is no
    // number.
    EXPECT_TRUE(m[0].starts_with("listening on :" + port + " ")) << m[0];
    EXPECT_TRUE(m[1].starts_with("http: ")) << m[1];
    // 6 is the length of "http: ", so some error text must follow.
    EXPECT_GT(m[1].size(), 6u);
  }
  ::close(taken);
}

TEST(Shutdown, StopSignalWhileIdle) {
  E2E_REQUIRE_ENV();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Service svc;
    auto c = svc.client();
    EXPECT_EQ(c.get("/healthz").status, 200);  // an idle kept-alive connection stays open
    // Counted and not fixed, since the banner is part of the log as well.
    auto before = svc.messages().size();
    svc.signal(sig);
    auto status = svc.waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(svc.messages().size(), before) << "a stop while serving logs nothing:\n" << svc.log();
  }
}

// /healthz waits for the database; a proxy in front of the database holds
// its answer, which keeps the request in flight for as long as we like.
struct HeldService {
  // Members are destroyed in reverse order: the service goes before the proxy and the proxy before
  // the database, so the service's way to its database outlives it.
  e2e::TestDatabase db;
  e2e::TcpProxy proxy{portOf(e2e::testClusterURL())};
  std::unique_ptr<Service> svc;
  std::thread client;
  // The client thread sets either response or failure. Read them only after joining it.
  std::optional<e2e::HttpResponse> response;
  std::string failure;

  HeldService() {
    ServiceOptions o;
    o.databaseURL = e2e::databaseURLWithPort(db.url(), proxy.port());
    svc = std::make_unique<Service>(o);
  }
  ~HeldService() {
    proxy.resume();
    if (client.joinable()) client.join();
  }
  // Starts a /healthz that cannot finish until the proxy resumes.
  void holdRequest() {
    proxy.pause();
    client = std::thread([this] {
      try {
        auto c = svc->client();
        c.timeout = 60s;
        response = c.get("/healthz");
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // The request's query (the pool's ping: the simple query ";") is at
    // the proxy: the request is in flight.
    if (!proxy.waitHolding(std::string("Q\0\0\0\x06;\0", 7), 30s)) ADD_FAILURE() << "the request's query never reached the database";
  }
  // After the stop signals: the stop has closed the port and the process
  // has handled every signal and sits waiting, so an exit that did not
  // wait for the request would have come by now.
  void waitStopWaiting() {
    bool listening = true;
    for (auto until = Clock::now() + 15s; listening && svc->running() && Clock::now() < until;) {
      try {
        e2e::RawConnection probe(svc->port(), 0ms);
        std::this_thread::sleep_for(20ms);
      } catch (const std::exception&) {
        listening = false;  // refused
      }
    }
    if (!svc->running()) return;
    EXPECT_FALSE(listening) << "still listening after the stop signal";
    EXPECT_TRUE(svc->waitSettled(15s)) << "the service did not settle after the stop signals";
  }
};

TEST(Shutdown, RequestInFlightCompletesWithinTheGracePeriod) {
  E2E_REQUIRE_ENV();
  struct Case {
    const char* name;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      // Later signals are absorbed: they do not cut the grace period short.
      {"SIGTERM then SIGINT", {SIGTERM, SIGINT}},
      {"SIGINT, SIGINT, SIGTERM", {SIGINT, SIGINT, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldService h;
    h.holdRequest();
    for (int sig : c.signals) {
      h.svc->signal(sig);
      // Each signal taken before the next, so that later ones come during the stop.
      EXPECT_TRUE(h.svc->waitSettled(15s));
    }
    h.waitStopWaiting();
    EXPECT_FALSE(h.svc->waitExit(0ms).has_value()) << "ended with a request in flight";
    h.proxy.resume();
    h.client.join();
    ASSERT_TRUE(h.response.has_value()) << h.failure;
    EXPECT_EQ(h.response->status, 200);
    EXPECT_EQ(h.response->body, "ok");
    auto status = h.svc->waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

TEST(Shutdown, RequestStillRunningAfterTheGracePeriodIsCutOff) {
  E2E_REQUIRE_ENV();
  HeldService h;
  h.holdRequest();
  h.svc->signal(SIGTERM);
  // The grace period is 10 s; the request never finishes.
  auto status = h.svc->waitExit(30s);
  ASSERT_TRUE(status.has_value());
  // Cutting off a request still counts as a graceful stop, with status 0.
  EXPECT_EQ(*status, 0);
  // The proxy is still paused, so what frees the client is the closed connection and not an
  // answer.
  h.client.join();
  EXPECT_FALSE(h.response.has_value());
  EXPECT_NE(h.failure.find("connection closed"), std::string::npos) << h.failure;
}

}  // namespace

// What operators see of a running service: the metrics listener, the
// access log, request ids and the operational log lines.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace json = boost::json;
using e2e::Service;
using e2e::ServiceOptions;

// The metrics listener's port, from its start-up line.
int metricsPort(const Service& svc) {
  static const std::regex re("^metrics on 127\\.0\\.0\\.1:([0-9]+)$");
  for (const auto& m : svc.messages()) {
    std::smatch found;
    if (std::regex_match(m, found, re)) return std::stoi(found[1]);
  }
  return 0;
}

std::string scrape(int port) {
  e2e::Client c(port, "127.0.0.1");
  auto r = c.get("/metrics");
  EXPECT_EQ(r.status, 200);
  return r.body;
}

// The value of one series in an exposition; 0 when it is not there.
double valueOf(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  return 0;
}

std::string tempFolder(const std::string& prefix) {
  std::string t = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  return t;
}

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits until the file holds at least `n` lines (the writer thread writes
// every few milliseconds); the lines then.
std::vector<std::string> waitForLines(const std::string& path, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto lines = fileLines(path);
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    lines = fileLines(path);
  }
  return lines;
}

// A site-mode artifact made by its row and its file on disk.
std::string makeArtifact(Service& svc, std::int64_t owner, const std::string& body) {
  auto id = *svc.sql().value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'site') RETURNING id::text",
                             {std::to_string(owner)});
  fs::create_directories(fs::path(svc.dataDir()) / "artifacts" / id);
  std::ofstream(fs::path(svc.dataDir()) / "artifacts" / id / "index.html") << body;
  return id;
}

// ---------------------------------------------------------------- metrics

class Metrics : public e2e::ServiceSuite<Metrics> {
 public:
  static ServiceOptions options() {
    ServiceOptions o;
    o.env["METRICS_LISTEN"] = "127.0.0.1:0";
    return o;
  }
};

// /metrics answers on its own listener only; the public port answers it as
// any other unknown path, and the metrics listener answers nothing else.
TEST_F(Metrics, OnlyOnTheirOwnListener) {
  const int port = metricsPort(svc());
  ASSERT_NE(port, 0) << svc().log();
  ASSERT_NE(port, svc().port());
  auto pub = svc().client().get("/metrics");
  EXPECT_EQ(pub.status, 404);
  EXPECT_EQ(pub.body, "not found\n");

  e2e::Client m(port, "127.0.0.1");
  auto r = m.get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(m.get("/").status, 404);
  EXPECT_EQ(m.get("/api/me").status, 404);
  EXPECT_EQ(m.post("/metrics", "").status, 405);
  for (const char* family :
       {"quorvel_http_requests_total", "quorvel_http_request_duration_seconds", "quorvel_http_response_bytes_total",
        "quorvel_http_connections", "quorvel_upload_bytes_total", "quorvel_deploys_total", "quorvel_logins_total",
        "quorvel_db_pool_connections", "quorvel_db_waiters", "quorvel_row_cache_lookups_total",
        "quorvel_row_listener_up", "quorvel_recovery_placements_total", "quorvel_build_info",
        "process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
        "process_start_time_seconds"})
    EXPECT_NE(r.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  EXPECT_GT(valueOf(r.body, "process_resident_memory_bytes"), 0);
  // The row listener connects in the background after the start.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (valueOf(scrape(port), "quorvel_row_listener_up") != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(valueOf(scrape(port), "quorvel_row_listener_up"), 1);
}

// Known requests move the counters by exactly their number, under their
// route pattern (never their path) and status.
TEST_F(Metrics, CountersMoveByKnownRequests) {
  const int port = metricsPort(svc());
  auto owner = svc().createUser("counted", "secret123");
  const std::string body(1000, 'x');
  const std::string id = makeArtifact(svc(), owner.id, body);
  const std::string before = scrape(port);

  auto site = svc().client(id + "." + svc().baseDomain());
  for (int i = 0; i < 7; ++i) ASSERT_EQ(site.get("/").status, 200);
  auto app = svc().client();
  EXPECT_EQ(app.get("/api/artifacts/" + id).status, 401);
  EXPECT_EQ(app.postJSON("/api/login", R"({"username":"counted","password":"wrong-one"})").status, 401);
  EXPECT_EQ(app.postJSON("/api/login", R"({"username":"counted","password":"secret123"})").status, 200);
  EXPECT_EQ(app.get("/static/style.css").status, 200);
  // A chunked body (as the deploy command streams) declares no length: the bytes read are counted.
  const std::string chunked = "1f4\r\n" + std::string(500, 'u') + "\r\n0\r\n\r\n";
  EXPECT_LT(app.post("/api/artifacts?path=up.txt", chunked,
                     {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}})
                .status,
            300);
  const std::string after = scrape(port);

  auto moved = [&](const std::string& series) { return valueOf(after, series) - valueOf(before, series); };
  EXPECT_EQ(moved(R"(quorvel_http_requests_total{host="artifact",route="*",code="200"})"), 7);
  EXPECT_EQ(moved(R"(quorvel_http_request_duration_seconds_count{host="artifact",route="*",code="2xx"})"), 7);
  EXPECT_EQ(moved(R"(quorvel_http_response_bytes_total{host="artifact"})"), 7000);
  EXPECT_EQ(moved(R"(quorvel_http_requests_total{host="app",route="GET /api/artifacts/{id}",code="401"})"), 1);
  EXPECT_EQ(moved(R"(quorvel_http_requests_total{host="static",route="GET /static/",code="200"})"), 1);
  EXPECT_EQ(moved(R"(quorvel_logins_total{result="wrong"})"), 1);
  EXPECT_EQ(moved(R"(quorvel_logins_total{result="ok"})"), 1);
  EXPECT_EQ(moved("quorvel_upload_bytes_total"), 500);
  EXPECT_GE(moved(R"(quorvel_row_cache_lookups_total{result="hit"})") +
                moved(R"(quorvel_row_cache_lookups_total{result="miss"})"),
            7);
  EXPECT_EQ(after.find(id), std::string::npos) << "an artifact id became a label value";
}

// The exposition passes Prometheus' own checker without a complaint.
TEST_F(Metrics, PromtoolFindsNothingToSay) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  svc().client().get("/api/me");
  const std::string dir = tempFolder("quorvel-promtool-");
  const std::string file = dir + "/metrics.txt";
  std::ofstream(file) << scrape(metricsPort(svc()));
  const std::string out = dir + "/out.txt";
  const int rc = std::system(("/usr/bin/promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  std::ifstream in(out);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "");
  fs::remove_all(dir);
}

// A Prometheus server, started here on loopback, scrapes the instance and
// answers a PromQL query for its request rate.
TEST_F(Metrics, PrometheusScrapesAndAnswersARateQuery) {
  if (::access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  const std::string dir = tempFolder("quorvel-prometheus-");
  std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                         << "scrape_configs:\n  - job_name: quorvel\n    static_configs:\n"
                                         << "      - targets: ['127.0.0.1:" << metricsPort(svc()) << "']\n";
  const int port = e2e::freePort();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string config = "--config.file=" + dir + "/prometheus.yml";
    const std::string storage = "--storage.tsdb.path=" + dir + "/data";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    const std::string logFile = dir + "/prometheus.log";
    std::freopen(logFile.c_str(), "w", stderr);
    ::execl("/usr/bin/prometheus", "prometheus", config.c_str(), storage.c_str(), listen.c_str(), nullptr);
    std::_Exit(127);
  }
  struct Stop {
    pid_t pid;
    std::string dir;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
      fs::remove_all(dir);
    }
  } stop{pid, dir};

  // Traffic for the rate while Prometheus comes up and scrapes; the query
  // is asked until it has two samples to take a rate of.
  auto app = svc().client();
  e2e::Client prom(port, "127.0.0.1:" + std::to_string(port));
  prom.timeout = 5s;
  bool answered = false;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 5; ++i) app.get("/healthz");
    e2e::HttpResponse r;
    try {
      r = prom.get("/api/v1/query?query=sum(rate(quorvel_http_requests_total%7Broute%3D%22GET%20%2Fhealthz%22%7D%5B1m%5D))");
    } catch (const std::exception&) {
      prom.disconnect();  // not listening yet
      std::this_thread::sleep_for(100ms);
      continue;
    }
    last = r.body;
    if (r.status == 200) {
      auto v = json::parse(r.body);
      const auto& result = v.at("data").at("result").as_array();
      answered = !result.empty() && std::stod(std::string(result[0].at("value").as_array()[1].as_string())) > 0;
    }
    if (!answered) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answered) << last;
}

// ---------------------------------------------------------------- access log

class AccessLog : public testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_ENV();
    dir_ = tempFolder("quorvel-access-");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  ServiceOptions options() {
    ServiceOptions o;
    o.env["ACCESS_LOG"] = file();
    return o;
  }
  std::string file() const { return dir_ + "/access.log"; }
  std::string dir_;
};

// One JSON line each for an application request of a signed-in user, an
// artifact request with a query (left out), and a refused cross-origin
// request; each answer's X-Request-Id is its line's.
TEST_F(AccessLog, FieldsOfAppArtifactAndRefusedRequests) {
  Service svc(options());
  auto app = svc.client();
  auto user = svc.signIn(app, "logged");
  const std::string id = makeArtifact(svc, user.id, "hello");
  auto me = app.get("/api/me");
  ASSERT_EQ(me.status, 200);
  auto site = svc.client(id + "." + svc.baseDomain());
  auto page = site.get("/index.html?token=s3cret-value");
  ASSERT_EQ(page.status, 200);
  e2e::Client other(svc.port(), svc.baseDomain());
  auto refused = other.request("POST", "/api/logout", {{"Origin", "http://elsewhere.test"}});
  ASSERT_EQ(refused.status, 403);

  const auto lines = waitForLines(file(), 3);
  ASSERT_EQ(lines.size(), 3u);
  struct Want {
    const e2e::HttpResponse* answer;
    std::string host, method, path;
    int status;
    std::int64_t bytes;
    bool user;
  } wants[] = {
      {&me, svc.baseDomain(), "GET", "/api/me", 200, static_cast<std::int64_t>(me.body.size()), true},
      {&page, id + "." + svc.baseDomain(), "GET", "/index.html", 200, 5, false},
      {&refused, svc.baseDomain(), "POST", "/api/logout", 403, static_cast<std::int64_t>(refused.body.size()), false},
  };
  const std::regex time("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$");
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    const auto v = json::parse(lines[i]).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "instance", "remote", "host", "method", "path", "status",
                                              "bytes", "duration_ms", "request_id", "user_id"}));
    const Want& w = wants[i];
    EXPECT_TRUE(std::regex_match(std::string(v.at("time").as_string()), time));
    EXPECT_GT(v.at("instance").as_int64(), 0);
    EXPECT_EQ(v.at("remote").as_string(), "127.0.0.1");
    EXPECT_EQ(v.at("host").as_string(), w.host);
    EXPECT_EQ(v.at("method").as_string(), w.method);
    EXPECT_EQ(v.at("path").as_string(), w.path);
    EXPECT_EQ(v.at("status").as_int64(), w.status);
    EXPECT_EQ(v.at("bytes").as_int64(), w.bytes);
    EXPECT_TRUE(v.at("duration_ms").is_number());
    EXPECT_EQ(w.answer->header("X-Request-Id"), std::string(v.at("request_id").as_string()));
    if (w.user)
      EXPECT_EQ(v.at("user_id").as_int64(), user.id);
    else
      EXPECT_TRUE(v.at("user_id").is_null());
    EXPECT_EQ(lines[i].find(user.token), std::string::npos);
    EXPECT_EQ(lines[i].find("s3cret"), std::string::npos);
  }
}

// After logrotate's move, SIGHUP makes the service write to a new file of
// the configured name; the moved file keeps what came before.
TEST_F(AccessLog, HangupReopensTheFile) {
  Service svc(options());
  auto app = svc.client();
  ASSERT_EQ(app.get("/healthz").status, 200);
  ASSERT_EQ(waitForLines(file(), 1).size(), 1u);
  fs::rename(file(), file() + ".1");
  svc.signal(SIGHUP);
  // The hangup is taken once no signal is pending and every thread waits.
  ASSERT_TRUE(svc.waitSettled(10s));
  ASSERT_EQ(app.get("/readyz").status, 200);
  const auto fresh = waitForLines(file(), 1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("\"path\":\"/readyz\""), std::string::npos);
  const auto old = fileLines(file() + ".1");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_NE(old[0].find("\"path\":\"/healthz\""), std::string::npos);
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(svc.stop(), 0);
}

TEST_F(AccessLog, AFileThatCannotBeOpenedEndsTheStart) {
  ServiceOptions o;
  o.env["ACCESS_LOG"] = dir_ + "/no-such-folder/access.log";
  o.waitForListening = false;
  Service svc(o);
  EXPECT_EQ(svc.waitExit(30s), 1);
  EXPECT_NE(svc.log().find("config: ACCESS_LOG: No such file or directory"), std::string::npos) << svc.log();
}

// ---------------------------------------------------------------- request ids

// A front server's id is kept when it comes from a trusted address and has
// the safe form; anything else gets an id made here. Without the access
// log and LOG_EVENTS, no answer carries one.
TEST(RequestIds, TrustedFrontServersPassTheirsOn) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["LOG_EVENTS"] = "on";
  o.env["TRUSTED_PROXIES"] = "127.0.0.1";
  Service svc(o);
  const std::regex made("^[0-9a-f]{32}$");
  auto ask = [&](const std::string& from, const std::string& id) {
    e2e::RawConnection raw(svc.port(), from);
    std::string req = "GET /healthz HTTP/1.1\r\nHost: " + svc.baseDomain() + "\r\n";
    if (!id.empty()) req += "X-Request-Id: " + id + "\r\n";
    raw.send(req + "Connection: close\r\n\r\n");
    auto r = raw.readResponse(10s);
    return r ? r->header("X-Request-Id").value_or("") : std::string("(no answer)");
  };
  EXPECT_EQ(ask("127.0.0.1", "front-1234.abc_X"), "front-1234.abc_X");
  EXPECT_TRUE(std::regex_match(ask("127.0.0.1", ""), made));
  EXPECT_TRUE(std::regex_match(ask("127.0.0.1", "bad id"), made));
  EXPECT_TRUE(std::regex_match(ask("127.0.0.1", std::string(65, 'a')), made));
  const std::string untrusted = ask("127.0.0.2", "front-1234");
  EXPECT_TRUE(std::regex_match(untrusted, made)) << untrusted;
  EXPECT_NE(ask("127.0.0.1", ""), ask("127.0.0.1", ""));

  Service quiet;
  auto r = quiet.client().get("/healthz", {{"X-Request-Id", "front-1"}});
  EXPECT_FALSE(r.has("X-Request-Id"));
}

// ---------------------------------------------------------------- operational lines

// A 500 is logged once with its route pattern, its request id and the cause.
TEST(LogEvents, AServerErrorNamesItsRouteRequestAndCause) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["LOG_EVENTS"] = "on";
  Service svc(o);
  auto app = svc.client();
  auto user = svc.signIn(app, "failing");
  const std::string id = makeArtifact(svc, user.id, "x");
  svc.sql().exec("DROP TABLE artifact_traffic");
  auto r = app.get("/api/artifacts/" + id + "/traffic");
  ASSERT_EQ(r.status, 500);
  const std::string line = "error: 500 on GET /api/artifacts/{id}/traffic, request " + r.header("X-Request-Id").value_or("?") +
                           ": database error";
  EXPECT_TRUE(svc.waitForLine(line, 10s)) << svc.log();
}

// The database going away and coming back is logged once each way, and so
// are the row listener's loss and return; a drain says when it starts and
// ends. The stop still exits 0.
TEST(LogEvents, DatabaseListenerAndDrainChanges) {
  E2E_REQUIRE_ENV();
  e2e::PrivateCluster pg;
  ServiceOptions o;
  o.databaseURL = pg.url();
  o.env["LOG_EVENTS"] = "on";
  o.env["SHUTDOWN_DRAIN_SECONDS"] = "1";
  Service svc(o);
  auto app = svc.client();
  svc.signIn(app, "watcher");
  ASSERT_EQ(app.get("/api/me").status, 200);

  pg.stop();
  for (int i = 0; i < 3; ++i) {
    app.disconnect();
    EXPECT_NE(app.get("/api/me").status, 200);
  }
  EXPECT_TRUE(svc.waitForLine("error: database unreachable: ", 30s)) << svc.log();
  EXPECT_TRUE(svc.waitForLine("warning: row listener lost: ", 30s)) << svc.log();
  pg.start();
  EXPECT_TRUE(svc.waitForLine("warning: row listener listening again", 60s)) << svc.log();
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = app.get("/api/me").status == 200;
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(svc.waitForLine("warning: database reachable again", 10s)) << svc.log();
  int unreachable = 0;
  for (const auto& m : svc.messages()) unreachable += m.starts_with("error: database unreachable");
  EXPECT_EQ(unreachable, 1) << svc.log();

  EXPECT_EQ(svc.stop(), 0);
  EXPECT_NE(svc.log().find("warning: drain started, "), std::string::npos) << svc.log();
  EXPECT_NE(svc.log().find("warning: drain ended, "), std::string::npos) << svc.log();
}

// A replica that stops answering is logged once as failing, and once as
// used again when it is back; lookups go on meanwhile (on the primary).
TEST(LogEvents, ReplicaFailingAndUsedAgain) {
  E2E_REQUIRE_ENV();
  e2e::PrivateCluster primary;
  e2e::ReplicaCluster replica{primary};
  ServiceOptions o;
  o.databaseURL = primary.url();
  o.env["DATABASE_READ_URL"] = replica.url();
  o.env["LOG_EVENTS"] = "on";
  Service svc(o);
  auto app = svc.client();
  svc.signIn(app, "reader");
  // Lookups drive the replica's probes: signed-in requests until the line comes.
  auto askUntil = [&](const std::string& line) {
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(app.get("/api/me").status, 200);
      if (svc.log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  replica.catchUp(primary);
  replica.stop();
  EXPECT_TRUE(askUntil("warning: read replica failing: ")) << svc.log();
  replica.start();
  EXPECT_TRUE(askUntil("warning: read replica used again")) << svc.log();
  int failing = 0;
  for (const auto& m : svc.messages()) failing += m.starts_with("warning: read replica failing");
  EXPECT_EQ(failing, 1) << svc.log();
}

}  // namespace

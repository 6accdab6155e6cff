// Three instances on one database and one data folder behind Caddy, run
// from deploy/Caddyfile: under a GET and a POST load, one instance is
// killed, another stopped with a drain, and both start again.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "caddy_process.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::Service;
using e2e::ServiceOptions;

constexpr std::string_view kServedBy = "X-Served-By";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string upstream(int port) { return "127.0.0.1:" + std::to_string(port); }

// ------------------------------------------------------------ the recipe

// deploy/Caddyfile as a loopback test runs it. What a test cannot use is
// swapped: its site addresses get plain HTTP on `port` of 127.0.0.1 instead
// of TLS, its upstreams become `upstreams`, its admin endpoint goes off.
// Its access log goes to Caddy's standard error (the test's log file).
// Every answer, Caddy's own errors included, names the upstream that gave
// it in X-Served-By, and Caddy's errors carry their message as the body. The reverse_proxy options (balancing, retries,
// health checks, transport) are kept as they are: they are what the test checks.
std::string deriveCaddyfile(const std::string& recipe, int port, const std::vector<int>& upstreams) {
  std::map<std::string, int> swapped;
  std::string out;
  std::istringstream in(recipe);
  for (std::string line; std::getline(in, line);) {
    const std::string t = trim(line);
    if (startsWith(t, "admin ")) {
      out += "\tadmin off\n";
      ++swapped["admin"];
    } else if (startsWith(t, "tls ")) {
      ++swapped["tls"];
    } else if (startsWith(t, "output file ")) {
      // The access log goes to Caddy's own log in the test's folder.
      out += "\t\toutput stderr\n";
    } else if (!line.empty() && line[0] != '\t' && line[0] != '#' && line[0] != '{' && t.ends_with("{")) {
      std::string addresses;
      std::istringstream names(t.substr(0, t.size() - 1));
      for (std::string name; std::getline(names, name, ',');)
        addresses += (addresses.empty() ? "" : ", ") + ("http://" + trim(name) + ":" + std::to_string(port));
      out += addresses + " {\n\tbind 127.0.0.1\n";
      out += "\thandle_errors {\n\t\theader " + std::string(kServedBy) +
             " {http.reverse_proxy.upstream.hostport}\n\t\trespond \"{err.status_code} {err.message}\" "
             "{err.status_code}\n\t}\n";
      ++swapped["site"];
    } else if (startsWith(t, "reverse_proxy ") && t.ends_with("{")) {
      out += "\treverse_proxy";
      for (int p : upstreams) out += " " + upstream(p);
      out += " {\n\t\theader_down " + std::string(kServedBy) + " {http.reverse_proxy.upstream.hostport}\n";
      ++swapped["reverse_proxy"];
    } else {
      out += line + "\n";
    }
  }
  for (const char* what : {"admin", "tls", "site", "reverse_proxy"})
    if (swapped[what] != 1)
      throw std::runtime_error("deploy/Caddyfile: expected one " + std::string(what) + " line to swap, found " +
                               std::to_string(swapped[what]));
  return out;
}

// Seconds of the recipe's option `name` (a duration such as "2s").
int optionSeconds(const std::string& caddyfile, std::string_view name) {
  std::istringstream in(caddyfile);
  for (std::string line; std::getline(in, line);) {
    const std::string t = trim(line);
    if (!startsWith(t, std::string(name) + " ")) continue;
    const std::string v = trim(std::string_view(t).substr(name.size()));
    if (v.size() < 2 || !v.ends_with("s") || !std::all_of(v.begin(), v.end() - 1, ::isdigit))
      throw std::runtime_error("deploy/Caddyfile: " + std::string(name) + " is not in whole seconds: " + v);
    return std::stoi(v);
  }
  throw std::runtime_error("deploy/Caddyfile: no " + std::string(name));
}

// The drain docs/operations.md asks for: longer than a probe's interval plus its
// timeout, and than the keep-alive of idle connections to the instances.
int drainSecondsFor(const std::string& caddyfile) {
  return std::max(optionSeconds(caddyfile, "health_interval") + optionSeconds(caddyfile, "health_timeout"),
                  optionSeconds(caddyfile, "keepalive")) +
         1;
}

std::string findExecutable(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-front-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

bool acceptsConnections(int port) {
  try {
    e2e::RawConnection probe(port, 0ms);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Caddy run on a Caddyfile, its state and log in a folder of its own; a
// failed test prints the log.
class Caddy {
 public:
  Caddy(const std::string& binary, const std::string& caddyfile, int port) : port_(port) {
    const std::string config = dir_.path + "/Caddyfile";
    std::ofstream(config) << caddyfile;
    pid_ = e2e::startCaddy(binary, config, dir_.path, log_path());
    const auto deadline = Clock::now() + 20s;
    while (!acceptsConnections(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("caddy exited at start:\n" + log());
      }
      if (Clock::now() > deadline) throw std::runtime_error("caddy did not listen in time:\n" + log());
      std::this_thread::sleep_for(20ms);
    }
  }

  ~Caddy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = Clock::now() + 10s;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    if (::testing::Test::HasFailure()) std::cerr << "---- caddy log ----\n" << log() << "---- end of caddy log ----\n";
  }

  Caddy(const Caddy&) = delete;
  Caddy& operator=(const Caddy&) = delete;

  int port() const { return port_; }
  std::string log() const {
    try {
      return readFile(log_path());
    } catch (const std::exception&) {
      return "";
    }
  }

 private:
  std::string log_path() const { return dir_.path + "/caddy.log"; }

  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// ------------------------------------------------------------ the load

struct Outcome {
  std::string method, target;
  Clock::time_point sent, answered;
  int status = 0;        // 0: no answer
  std::string servedBy;  // the upstream that answered, as Caddy names it
  std::string error;     // no answer, or not the expected one
  bool failed = false;
};

Outcome exchange(Client& c, const std::string& method, const std::string& target, const e2e::HeaderList& headers,
                 const std::string& body, int expected) {
  Outcome o{method, target, Clock::now()};
  try {
    auto r = c.request(method, target, headers, body);
    o.status = r.status;
    o.servedBy = r.header(kServedBy).value_or("");
    if (r.status != expected) o.error = r.body;
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  o.answered = Clock::now();
  o.failed = !o.error.empty() || o.status != expected;
  return o;
}

// Client threads that each send one request after another, with a pause
// between them, until stopped; every outcome is kept.
class Load {
 public:
  using Request = std::function<Outcome(Client&, int thread, int n)>;
  Load(int threads, std::function<Client()> makeClient, Request request, e2e::Millis pause)
      : results_(static_cast<std::size_t>(threads)) {
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, t, makeClient, request, pause] {
        Client c = makeClient();
        c.timeout = 20s;
        auto& mine = results_[static_cast<std::size_t>(t)];
        for (int n = 0; !stop_; ++n) {
          mine.push_back(request(c, t, n));
          std::this_thread::sleep_for(pause);
        }
      });
  }
  ~Load() { finish(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  std::vector<Outcome> finish() {
    stop_ = true;
    for (auto& th : threads_)
      if (th.joinable()) th.join();
    std::vector<Outcome> all;
    for (auto& r : results_) all.insert(all.end(), r.begin(), r.end());
    return all;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::vector<Outcome>> results_;
  std::vector<std::thread> threads_;
};

std::string describe(const std::vector<Outcome>& outcomes, Clock::time_point t0) {
  auto at = [&](Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count()) + " ms";
  };
  std::string s;
  for (const auto& o : outcomes)
    s += "  " + o.method + " " + o.target + ": " + (o.status ? std::to_string(o.status) : "no answer") + " from " +
         (o.servedBy.empty() ? "?" : o.servedBy) + ", sent at " + at(o.sent) + ", answered at " + at(o.answered) +
         (o.error.empty() ? "" : ": " + o.error.substr(0, 200)) + "\n";
  return s;
}

std::vector<Outcome> where(const std::vector<Outcome>& all, const std::function<bool(const Outcome&)>& pred) {
  std::vector<Outcome> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), pred);
  return out;
}

// Asks through the front server until every upstream has answered; the
// ones that did not within `patience`.
std::set<std::string> unseenUpstreams(int frontPort, const std::string& host, const std::string& target,
                                      const std::vector<int>& ports, e2e::Millis patience) {
  std::set<std::string> unseen;
  for (int p : ports) unseen.insert(upstream(p));
  Client c(frontPort, host);
  c.timeout = 20s;
  const auto deadline = Clock::now() + patience;
  while (!unseen.empty() && Clock::now() < deadline) {
    auto r = c.get(target);
    if (r.status == 200) unseen.erase(r.header(kServedBy).value_or(""));
    std::this_thread::sleep_for(10ms);
  }
  return unseen;
}

std::string uploadTarget(const std::string& path) { return "/api/artifacts?path=" + path; }

// ------------------------------------------------------------ the test

// One instance is killed (SIGKILL) and another stopped (SIGTERM) while
// GETs of an artifact's file and uploads go through the front server; both
// start again while a third instance holds an upload's transaction open.
// A GET is never lost: Caddy tries reads elsewhere. An upload is lost only
// to the kill: it was on the killed instance as it died (the answer is 502,
// it names that instance, and it was sent before the process was reaped
// and answered after the signal: Caddy may also have written it on a
// kept-alive connection that the dying process had not closed yet), or it
// met the dead instance's refused connection (below). None is lost to the
// stop with a drain. None is sent twice: every upload's file is in the
// database at most once, and each answered one is.
TEST(FrontServer, InstancesKilledAndStoppedUnderLoadLoseOnlyTheKilledUploads) {
  E2E_REQUIRE_ENV();
  const std::string caddyBinary = findExecutable("caddy");
  if (caddyBinary.empty()) GTEST_SKIP() << "caddy is not installed";

  constexpr int kInstances = 3;
  constexpr int kGraceSeconds = 5;
  const std::string recipe = readFile(e2e::sourceDir() + "/deploy/Caddyfile");
  const int drainSeconds = drainSecondsFor(recipe);

  e2e::TestDatabase db;
  TempDir data;
  std::vector<std::unique_ptr<Service>> instances;
  std::vector<int> ports;  // each instance keeps its port across restarts
  for (int i = 0; i < kInstances; ++i) {
    ServiceOptions o;
    o.baseDomain = "example.org";  // the recipe's domain
    o.databaseURL = db.url();
    o.startTimeout = 15s;
    o.env["DATA_DIR"] = data.path;
    o.env["SHUTDOWN_DRAIN_SECONDS"] = std::to_string(drainSeconds);
    o.env["SHUTDOWN_GRACE_SECONDS"] = std::to_string(kGraceSeconds);
    o.env["MAX_ARTIFACTS_PER_USER"] = "100000";  // each upload makes one
    instances.push_back(std::make_unique<Service>(o));
    ports.push_back(instances.back()->port());
  }
  int frontPort = e2e::freePort();
  while (std::find(ports.begin(), ports.end(), frontPort) != ports.end()) frontPort = e2e::freePort();
  const std::string caddyfile = deriveCaddyfile(recipe, frontPort, ports);
  Service& killed = *instances[0];
  Service& stopped = *instances[1];
  Service& steady = *instances[2];
  const std::string killedUpstream = upstream(ports[0]);

  Caddy front(caddyBinary, caddyfile, frontPort);
  Client app(frontPort, "example.org");
  const auto uploader = steady.signIn(app, "uploader");
  const std::string kPage = "<h1>served through the front</h1>\n";
  auto page = app.post(uploadTarget("page.html"), kPage, {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(page.status, 201) << page.body;
  const std::string artifactHost = std::string(boost::json::parse(page.body).at("artifact").at("id").as_string()) +
                                   ".example.org";
  ASSERT_EQ(unseenUpstreams(frontPort, artifactHost, "/page.html", ports, 15s), std::set<std::string>{})
      << "not every instance is in the rotation before the load";

  const auto t0 = Clock::now();
  Load gets(
      3, [&] { return Client(frontPort, artifactHost); },
      [&](Client& c, int, int) { return exchange(c, "GET", "/page.html", {}, "", 200); }, 5ms);
  Load posts(
      2,
      [&] {
        Client c(frontPort, "example.org");
        c.setCookie("quorvel_session", uploader.token);
        return c;
      },
      [&](Client& c, int t, int n) {
        const std::string path = "load-" + std::to_string(t) + "-" + std::to_string(n) + ".txt";
        return exchange(c, "POST", uploadTarget(path), {{"Content-Type", "application/octet-stream"}},
                        "upload " + path + "\n", 201);
      },
      10ms);

  std::this_thread::sleep_until(t0 + 2s);
  const auto killedAt = Clock::now();
  killed.signal(SIGKILL);
  ASSERT_EQ(killed.waitExit(10s), 128 + SIGKILL);
  // Reaped: its sockets are closed. The kill takes from the signal to here.
  const auto diedAt = Clock::now();

  Clock::time_point killedBackAt, stoppedAt, exitedAt, restartedAt;
  {
    // Both restarts start while an upload on the steady instance is open
    // (start() fails the test when "listening on" takes its startTimeout).
    e2e::HeldUpload held(steady);
    killed.start();
    killedBackAt = Clock::now();
    // The stop comes once the killed instance is back, so that what each
    // of them costs is told apart by time.
    std::this_thread::sleep_until(std::max(t0 + 4s, killedBackAt + 1s));
    stoppedAt = Clock::now();
    stopped.signal(SIGTERM);
    ASSERT_EQ(stopped.waitExit(std::chrono::seconds(drainSeconds + kGraceSeconds + 10)), 0) << stopped.log();
    exitedAt = Clock::now();
    EXPECT_GE(exitedAt - stoppedAt, std::chrono::seconds(drainSeconds)) << "stopped before its drain was over";
    stopped.start();
    restartedAt = Clock::now();
    EXPECT_EQ(held.sql.value("SELECT count(*) FROM files WHERE path = 'held.txt'"), "1");
    held.sql.exec("ROLLBACK");
  }
  std::this_thread::sleep_until(std::max(t0 + 15s, restartedAt + 1s));
  const auto getOutcomes = gets.finish();
  const auto postOutcomes = posts.finish();

  // The GETs: none failed.
  const auto failedGets = where(getOutcomes, [](const Outcome& o) { return o.failed; });
  EXPECT_TRUE(failedGets.empty()) << failedGets.size() << " of " << getOutcomes.size() << " GETs failed:\n"
                                  << describe(failedGets, t0);

  // The POSTs: only those that the kill took were lost. Either they were on
  // the killed instance as it died, or they were sent to it once it was
  // gone and before it was out of the rotation: Caddy 2.6 answers 502 to a
  // request with a body whose connection was refused, instead of sending it
  // to another instance (its transport has closed the body by then).
  auto ms = [&](Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count()) + " ms";
  };
  auto inFlightAtKill = [&](const Outcome& o) {
    return o.status == 502 && o.servedBy == killedUpstream && o.sent <= diedAt && o.answered >= killedAt;
  };
  auto refusedAfterKill = [&](const Outcome& o) {
    return o.status == 502 && o.error.find("invalid Read on closed Body") != std::string::npos && o.sent >= killedAt &&
           o.sent <= killedBackAt;
  };
  const auto lost = where(postOutcomes, [&](const Outcome& o) { return o.failed && inFlightAtKill(o); });
  const auto refused = where(postOutcomes, [&](const Outcome& o) { return o.failed && refusedAfterKill(o); });
  const auto failedPosts = where(
      postOutcomes, [&](const Outcome& o) { return o.failed && !inFlightAtKill(o) && !refusedAfterKill(o); });
  EXPECT_TRUE(failedPosts.empty()) << failedPosts.size() << " of " << postOutcomes.size()
                                   << " POSTs failed other than by the kill (signal at " << ms(killedAt)
                                   << ", reaped at " << ms(diedAt) << ", started again at " << ms(killedBackAt)
                                   << "; SIGTERM at " << ms(stoppedAt) << "):\n"
                                   << describe(failedPosts, t0);
  // The load spanned the stops and the restarts.
  const auto answered = where(postOutcomes, [](const Outcome& o) { return !o.failed; });
  EXPECT_TRUE(std::any_of(answered.begin(), answered.end(), [&](const Outcome& o) { return o.answered < killedAt; }));
  EXPECT_TRUE(std::any_of(answered.begin(), answered.end(), [&](const Outcome& o) { return o.sent > restartedAt; }));
  const std::string stoppedUpstream = upstream(ports[1]);
  auto drained = [&](const std::vector<Outcome>& all) {
    return where(all,
                 [&](const Outcome& o) {
                   return o.servedBy == stoppedUpstream && o.sent > stoppedAt && o.answered < exitedAt;
                 })
        .size();
  };
  std::cout << "[ front    ] " << getOutcomes.size() << " GETs, " << postOutcomes.size() << " POSTs ("
            << answered.size() << " answered 201); answered during the drain: " << drained(getOutcomes) << " GETs, "
            << drained(postOutcomes) << " POSTs; lost to the kill: " << lost.size() << " in flight, " << refused.size()
            << " refused and not sent elsewhere\n"
            << describe(lost, t0) << describe(refused, t0);

  // Nothing was sent twice: each answered upload's file is there once, and
  // what else is there is an upload in flight that had committed before the
  // kill (a refused one reached no instance whole).
  std::set<std::string> answeredPaths, lostPaths;
  auto pathOf = [](const Outcome& o) { return o.target.substr(uploadTarget("").size()); };
  for (const auto& o : answered) answeredPaths.insert(pathOf(o));
  for (const auto& o : lost) lostPaths.insert(pathOf(o));
  std::map<std::string, int> stored;
  for (const auto& row :
       steady.sql().exec("SELECT f.path, count(*) FROM files f JOIN artifacts a ON a.id = f.artifact_id "
                         "WHERE a.owner_id = $1 AND f.path LIKE 'load-%' GROUP BY f.path",
                         {std::to_string(uploader.id)}))
    stored[*row[0]] = std::stoi(*row[1]);
  for (const auto& p : answeredPaths) EXPECT_EQ(stored.count(p) ? stored[p] : 0, 1) << p;
  for (const auto& [p, n] : stored) {
    EXPECT_EQ(n, 1) << p << " stored more than once";
    EXPECT_TRUE(answeredPaths.count(p) || lostPaths.count(p)) << p << " stored but its upload failed";
  }

  // All three serve again, through the front server as well.
  for (auto& svc : instances) {
    ASSERT_TRUE(svc->running());
    EXPECT_EQ(svc->client().get("/readyz").status, 200);
  }
  EXPECT_EQ(unseenUpstreams(frontPort, artifactHost, "/page.html", ports, 30s), std::set<std::string>{})
      << "not every instance is back in the rotation";

  // Stopped together, so that the drains overlap.
  for (auto& svc : instances) svc->signal(SIGTERM);
  for (auto& svc : instances) EXPECT_EQ(svc->waitExit(std::chrono::seconds(drainSeconds + kGraceSeconds + 10)), 0);
}

// The database stops under two instances run as deploy/quorvel.env says
// (FAULT_STATUS=http): through the front server an artifact's GET answers
// 503 (the instance's, or Caddy's own once /readyz took them out of the
// rotation), never the 404 that a cache in front would keep for a live
// site, and 200 again once the database is back.
TEST(FrontServer, DatabaseOutageNeverAnswers404ThroughIt) {
  E2E_REQUIRE_ENV();
  const std::string caddyBinary = findExecutable("caddy");
  if (caddyBinary.empty()) GTEST_SKIP() << "caddy is not installed";
  const std::string recipe = readFile(e2e::sourceDir() + "/deploy/Caddyfile");
  const std::string env = readFile(e2e::sourceDir() + "/deploy/quorvel.env");
  ASSERT_NE(env.find("\nFAULT_STATUS='http'\n"), std::string::npos) << "deploy/quorvel.env does not set FAULT_STATUS=http";

  e2e::PrivateCluster pg;
  TempDir data;
  std::vector<std::unique_ptr<Service>> instances;
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    ServiceOptions o;
    o.baseDomain = "example.org";
    o.databaseURL = pg.url();
    o.env["DATA_DIR"] = data.path;
    o.env["FAULT_STATUS"] = "http";
    o.env["MIN_FREE_BYTES"] = "0";  // the test machine's disk is not the point
    instances.push_back(std::make_unique<Service>(o));
    ports.push_back(instances.back()->port());
  }
  int frontPort = e2e::freePort();
  while (std::find(ports.begin(), ports.end(), frontPort) != ports.end()) frontPort = e2e::freePort();
  Caddy front(caddyBinary, deriveCaddyfile(recipe, frontPort, ports), frontPort);
  Client app(frontPort, "example.org");
  instances[0]->signIn(app, "outage");
  auto page = app.post(uploadTarget("page.html"), "live\n", {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(page.status, 201) << page.body;
  const std::string artifactHost = std::string(boost::json::parse(page.body).at("artifact").at("id").as_string()) +
                                   ".example.org";
  ASSERT_EQ(unseenUpstreams(frontPort, artifactHost, "/page.html", ports, 15s), std::set<std::string>{});

  const auto t0 = Clock::now();
  Load gets(
      2, [&] { return Client(frontPort, artifactHost); },
      [&](Client& c, int, int) { return exchange(c, "GET", "/page.html", {}, "", 200); }, 10ms);
  std::this_thread::sleep_for(1s);
  pg.stop();
  // Down for longer than a health probe's interval and timeout, so that the
  // front server takes both instances out of the rotation.
  std::this_thread::sleep_for(std::chrono::seconds(optionSeconds(recipe, "health_interval") +
                                                   optionSeconds(recipe, "health_timeout") + 1));
  pg.start();
  for (auto& svc : instances) {
    Client c = svc->client("example.org");
    const auto deadline = Clock::now() + 30s;
    while (c.get("/readyz").status != 200 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(unseenUpstreams(frontPort, artifactHost, "/page.html", ports, 30s), std::set<std::string>{});
  const auto outcomes = gets.finish();

  const auto notFound = where(outcomes, [](const Outcome& o) { return o.status == 404; });
  EXPECT_TRUE(notFound.empty()) << notFound.size() << " of " << outcomes.size() << " GETs answered 404:\n"
                                << describe(notFound, t0);
  const auto other = where(outcomes, [](const Outcome& o) { return o.failed && o.status != 503; });
  EXPECT_TRUE(other.empty()) << "answers other than 200 and 503:\n" << describe(other, t0);
  EXPECT_FALSE(where(outcomes, [](const Outcome& o) { return o.status == 503; }).empty())
      << "the outage was never seen";
  EXPECT_EQ(outcomes.back().status, 200);
  for (auto& svc : instances) EXPECT_EQ(svc->stop(), 0);
}

// The recipe gives every request an id of Caddy's, whatever the client
// sent: the instance (Caddy's address trusted) answers with it and writes it
// in its access log line, and Caddy's own log holds it.
TEST(FrontServer, RequestIdsRunThroughCaddysLogAndTheInstances) {
  E2E_REQUIRE_ENV();
  const std::string caddyBinary = findExecutable("caddy");
  if (caddyBinary.empty()) GTEST_SKIP() << "caddy is not installed";
  TempDir logs;
  ServiceOptions o;
  o.baseDomain = "example.org";
  o.env["ACCESS_LOG"] = logs.path + "/access.log";
  o.env["TRUSTED_PROXIES"] = "127.0.0.1";
  Service svc(o);
  int frontPort = e2e::freePort();
  while (frontPort == svc.port()) frontPort = e2e::freePort();
  Caddy front(caddyBinary, deriveCaddyfile(readFile(e2e::sourceDir() + "/deploy/Caddyfile"), frontPort, {svc.port()}),
              frontPort);
  Client app(frontPort, "example.org");
  const auto r = app.get("/healthz", {{"X-Request-Id", "chosen-by-the-client"}});
  ASSERT_EQ(r.status, 200);
  const std::string id = r.header("X-Request-Id").value_or("");
  EXPECT_EQ(id.size(), 36u) << id;  // Caddy's: a UUID
  EXPECT_NE(id, "chosen-by-the-client");
  // Caddy's health probes of /readyz have lines of their own there too.
  const std::string field = "\"path\":\"/healthz\",";
  std::string lines;
  for (const auto deadline = Clock::now() + 20s; lines.find(field) == std::string::npos && Clock::now() < deadline;
       std::this_thread::sleep_for(10ms))
    lines = readFile(logs.path + "/access.log");
  EXPECT_NE(lines.find("\"request_id\":\"" + id + "\""), std::string::npos) << lines;
  for (const auto deadline = Clock::now() + 20s; front.log().find(id) == std::string::npos && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(front.log().find(id), std::string::npos) << front.log();
}

}  // namespace

// Faults around the running service: the database stopping and coming back
// under load, a data folder that fills up, the process killed in the middle
// of an upload, and clients that go away halfway through one.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "store/journal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::HeaderList;
using e2e::HttpResponse;
using e2e::Service;
using e2e::ServiceOptions;

std::string idOf(const HttpResponse& r) {
  auto k = r.body.find("\"id\":\"");
  return k == std::string::npos ? "" : r.body.substr(k + 6, 36);
}

std::string errorOf(const HttpResponse& r) {
  auto k = r.body.find("\"error\":\"");
  if (k == std::string::npos) return "<no error in " + r.body + ">";
  auto from = k + 9;
  return r.body.substr(from, r.body.rfind('"') - from);
}

// The service's DATA_DIR is the harness's own folder unless a test names another.
std::vector<std::string> staged(const fs::path& dataDir) { return e2e::stagedFiles(dataDir.string()); }

// Waits until the staging folder is empty (a request that failed cleans up
// as it ends, a moment after its client saw the end).
bool stagingEmpties(const Service& svc, std::chrono::milliseconds within = 5s) {
  auto deadline = Clock::now() + within;
  while (!staged(svc.dataDir()).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Waits until a staged file holds at least `bytes`: the upload is under way.
bool stagingHolds(const Service& svc, std::uintmax_t bytes, std::chrono::milliseconds within = 10s) {
  auto deadline = Clock::now() + within;
  for (;;) {
    std::error_code ec;
    for (const auto& f : staged(svc.dataDir()))
      if (fs::file_size(fs::path(svc.dataDir()) / "tmp" / f, ec) >= bytes && !ec) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Every files row has its file on disk with the recorded size, and every
// file under the artifacts folder has its row.
void expectRowsMatchFiles(Service& svc, const fs::path& dataDir) {
  std::map<std::string, std::string> rows;  // relative path -> size
  for (const auto& r : svc.sql().exec("SELECT artifact_id::text, path, size::text FROM files"))
    rows[*r[0] + "/" + *r[1]] = *r[2];
  std::map<std::string, std::string> disk;
  const fs::path root = dataDir / "artifacts";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) disk[fs::relative(it->path(), root).string()] = std::to_string(it->file_size());
  EXPECT_EQ(rows, disk) << "rows (left) and files on disk (right) differ";
}

std::string upload(Client& c, const std::string& target, const std::string& body, int want = 201) {
  auto r = c.post(target, body, {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(r.status, want) << r.body;
  return idOf(r);
}

const std::string kBoundary = "----fault-boundary-2c1d";

// A file part's delimiter and header, then its content.
std::string partOf(const std::string& name, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name + "\"\r\n\r\n" +
         content;
}

std::string formOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  for (const auto& [name, content] : files) b += partOf(name, content) + "\r\n";
  return b + "--" + kBoundary + "--\r\n";
}

HttpResponse postForm(Client& c, const std::string& target, const std::string& body) {
  return c.post(target, body, {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
}

// ----------------------------------------------------------- the database

TEST(Faults, DatabaseStoppedAndRestartedUnderLoad) {
  E2E_REQUIRE_ENV();
  e2e::PrivateCluster pg;
  ServiceOptions o;
  o.databaseURL = pg.url();
  Service svc(o);
  Client setup = svc.client();
  auto user = svc.signIn(setup, "loaded");
  const std::string id = upload(setup, "/api/artifacts?path=index.html", "hello");
  ASSERT_FALSE(id.empty());
  const std::string artifactHost = id + "." + svc.baseDomain();

  // What each request may answer: before the stop, while the database is
  // down (requests in flight when it stops included), and after it is back.
  struct Probe {
    std::string name;
    std::string host;  // empty: the application host
    std::string target;
    std::set<std::string> whileDown;  // "status body"
  };
  const std::vector<Probe> probes = {
      {"me", "", "/api/me", {"401 {\"error\":\"authentication required\"}\n"}},
      {"list", "", "/api/artifacts",
       {"401 {\"error\":\"authentication required\"}\n", "500 {\"error\":\"database error\"}\n"}},
      {"health", "", "/healthz", {"503 database unreachable\n"}},
      {"file", artifactHost, "/", {"404 404 page not found\n"}},
  };

  enum Phase { Up, Down, Back };
  std::atomic<int> phase = Up;
  std::atomic<bool> stop = false;
  std::mutex mu;
  std::vector<std::string> problems;
  std::map<std::string, int> downAnswers;  // probe -> answers with the database down
  auto worker = [&](int n) {
    std::map<std::string, Client> clients;
    for (const auto& p : probes) {
      Client c = svc.client(p.host);
      c.setCookie("quorvel_session", user.token);
      c.timeout = 15s;
      clients.emplace(p.name, std::move(c));
    }
    for (std::size_t i = static_cast<std::size_t>(n); !stop; ++i) {
      const Probe& p = probes[i % probes.size()];
      int at = phase;
      HttpResponse r;
      try {
        r = clients.at(p.name).get(p.target);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        problems.push_back(p.name + ": " + e.what());
        continue;
      }
      std::string got = std::to_string(r.status) + " " + r.body;
      bool ok = r.status == 200 || (at != Up && p.whileDown.count(got));
      std::lock_guard lock(mu);
      if (!ok) problems.push_back(p.name + " (phase " + std::to_string(at) + "): " + got);
      if (at == Down && r.status != 200) ++downAnswers[p.name];
    }
  };
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) load.emplace_back(worker, i);

  std::this_thread::sleep_for(1s);
  phase = Down;
  pg.stop();
  std::this_thread::sleep_for(3s);
  pg.start();
  phase = Back;
  // The service finds the database again by itself.
  auto probe = svc.client();
  auto deadline = Clock::now() + 30s;
  while (probe.get("/healthz").status != 200 && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : load) t.join();

  for (const auto& p : problems) ADD_FAILURE() << p;
  for (const auto& p : probes) EXPECT_GT(downAnswers[p.name], 0) << p.name << " was never answered while down";
  Client after = svc.client();
  after.setCookie("quorvel_session", user.token);
  EXPECT_EQ(after.get("/api/me").status, 200);
  EXPECT_EQ(after.get("/api/artifacts").status, 200);
  EXPECT_EQ(svc.client(artifactHost).get("/").body, "hello");
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(svc.stop(), 0);
}

// With FAULT_STATUS=http nothing the database left undecided is answered
// as a fact: no 404 for a live artifact, no 401 for a valid token or
// session, no login redirect for a signed-in page; a 503 to try again.
TEST(Faults, DatabaseDownAnswersUnavailableWhenAskedTo) {
  E2E_REQUIRE_ENV();
  e2e::PrivateCluster pg;
  ServiceOptions o;
  o.databaseURL = pg.url();
  o.env["FAULT_STATUS"] = "http";
  Service svc(o);
  Client setup = svc.client();
  auto user = svc.signIn(setup, "outage");
  const std::string id = upload(setup, "/api/artifacts?path=index.html", "hello");
  ASSERT_FALSE(id.empty());
  auto made = setup.postJSON("/api/tokens", R"({"name":"ci","expires_in_days":30})");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto k = made.body.find("\"secret\":\"");
  ASSERT_NE(k, std::string::npos);
  const std::string secret = made.body.substr(k + 10, 68);
  const std::string artifactHost = id + "." + svc.baseDomain();

  struct Probe {
    std::string name, host, target;
    bool cookie, bearer;
    std::string body;  // while the database is down
  };
  const std::string json = "{\"error\":\"service unavailable\"}\n";
  const std::string plain = "503 service unavailable\n";
  const std::vector<Probe> probes = {
      {"artifact host", artifactHost, "/", false, false, plain},
      {"kept version host", id + "--v1." + svc.baseDomain(), "/", false, false, plain},
      {"token call", "", "/api/me", false, true, json},
      {"token listing", "", "/api/artifacts", false, true, json},
      {"session call", "", "/api/me", true, false, json},
      {"page", "", "/", true, false, plain},
  };
  auto ask = [&](const Probe& p) {
    Client c = svc.client(p.host);
    if (p.cookie) c.setCookie("quorvel_session", user.token);
    HeaderList h;
    if (p.bearer) h.emplace_back("Authorization", "Bearer " + secret);
    return c.get(p.target, h);
  };
  for (const auto& p : probes) EXPECT_NE(ask(p).status, 503) << p.name << " before the stop";

  pg.stop();
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    auto r = ask(p);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, p.body);
    EXPECT_EQ(r.header("Retry-After"), "1");
  }
  // An artifact that does not exist is still undecided, not missing.
  EXPECT_EQ(svc.client("00000000-0000-4000-8000-000000000000." + svc.baseDomain()).get("/").status, 503);

  pg.start();
  Client probe = svc.client();
  auto deadline = Clock::now() + 30s;
  while (probe.get("/healthz").status != 200 && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
  for (const auto& p : probes) {
    if (p.name == "kept version host") continue;  // no version is kept yet
    EXPECT_EQ(ask(p).status, 200) << p.name << " once the database is back";
  }
  EXPECT_EQ(svc.stop(), 0);
}

// ----------------------------------------------------------- a full disk

// A small tmpfs, unmounted on destruction.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size) {
    char tmpl[] = "/tmp/quorvel-full-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  // Read-only from now on (root writes to a folder whatever its modes say;
  // a read-only mount stops it).
  bool makeReadOnly() { return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  // Fills what is left with one file, so that the next write finds no space.
  void fill() {
    std::ofstream out(dir_ + "/filler", std::ios::binary);
    const std::string chunk(64 << 10, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(Faults, DataFolderThatFillsUp) {
  E2E_REQUIRE_ENV();
  SmallFileSystem small("2m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  ServiceOptions o;
  o.env["DATA_DIR"] = small.dir();
  o.env["MAX_FILE_BYTES"] = std::to_string(8 << 20);
  Service svc(o);
  Client c = svc.client();
  auto user = svc.signIn(c, "filler");
  auto artifacts = [&] {
    return svc.sql().value("SELECT count(*) FROM artifacts WHERE owner_id = $1", {std::to_string(user.id)}).value();
  };

  const std::string first = upload(c, "/api/artifacts?path=index.html", std::string(1200 << 10, 'a'));
  ASSERT_FALSE(first.empty());
  const std::string noSpace = "reading upload: write: No space left on device";

  // A second file of that size does not fit: a raw body, a form whose second
  // file fills the disk, and an addition to the first artifact.
  auto raw = c.post("/api/artifacts?path=big.bin", std::string(1200 << 10, 'b'),
                    {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(errorOf(raw), noSpace);
  auto form = postForm(c, "/api/artifacts", formOf({{"small.txt", "fits"}, {"big.bin", std::string(1200 << 10, 'c')}}));
  EXPECT_EQ(form.status, 400);
  EXPECT_EQ(errorOf(form), noSpace);
  auto add = postForm(c, "/api/artifacts/" + first + "/files",
                      formOf({{"index.html", std::string(1200 << 10, 'd')}, {"more.txt", "more"}}));
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(errorOf(add), noSpace);

  EXPECT_EQ(staged(small.dir()), std::vector<std::string>{});
  EXPECT_EQ(artifacts(), "1");
  expectRowsMatchFiles(svc, small.dir());
  EXPECT_TRUE(svc.client(first + "." + svc.baseDomain()).get("/").body == std::string(1200 << 10, 'a'));

  // Once space is freed, uploads work again.
  EXPECT_EQ(c.del("/api/artifacts/" + first).status, 200);
  const std::string again = upload(c, "/api/artifacts?path=index.html", std::string(1200 << 10, 'e'));
  EXPECT_FALSE(again.empty());
  expectRowsMatchFiles(svc, small.dir());
  EXPECT_EQ(svc.stop(), 0);
}

// One regular file in a ustar archive.
std::string tarOf(const std::string& name, const std::string& content) {
  std::string h(512, '\0');
  auto put = [&](std::size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  char octal[16];
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  std::snprintf(octal, sizeof octal, "%011o", static_cast<unsigned>(content.size()));
  put(124, octal);
  put(136, "00000000000");
  put(148, "        ");
  h[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  put(148, octal);
  std::string body = content;
  body.resize((content.size() + 511) / 512 * 512, '\0');
  return h + body + std::string(1024, '\0');
}

std::vector<std::string> storageFaultLines(const Service& svc) {
  std::vector<std::string> out;
  for (const auto& m : svc.messages())
    if (m.starts_with("storage fault: ")) out.push_back(m);
  return out;
}

// A data folder that turns read-only or fills up under a running service:
// the client's-fault answers by default, 503/507 with FAULT_STATUS=http, and
// one log line a request with LOG_EVENTS on.
TEST(Faults, DataFolderReadOnlyOrFull) {
  E2E_REQUIRE_ENV();
  struct Case {
    std::string name;
    bool readOnly;
    bool http;
    int uploadStatus, deployStatus;
    std::string uploadError, deployError;
    std::string logged;  // with the errno: after "storage fault: <operation>: "
  };
  const std::string noSpace = "reading upload: write: No space left on device";
  const Case cases[] = {
      {"read-only", true, false, 400, 500, "cannot create a staged file: Read-only file system", "could not store files", ""},
      {"full", false, false, 400, 500, noSpace, "could not store files", ""},
      {"read-only, http", true, true, 503, 503, "storage unavailable", "storage unavailable", "EROFS (Read-only file system)"},
      {"full, http", false, true, 507, 507, "insufficient storage", "insufficient storage", "ENOSPC (No space left on device)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SmallFileSystem small("2m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    ServiceOptions o;
    o.env["DATA_DIR"] = small.dir();
    o.env["MAX_FILE_BYTES"] = std::to_string(8 << 20);
    o.env["LOG_EVENTS"] = "on";
    if (tc.http) o.env["FAULT_STATUS"] = "http";
    Service svc(o);
    Client c = svc.client();
    svc.signIn(c, "storage");
    const std::string first = upload(c, "/api/artifacts?path=index.html", "before");
    ASSERT_FALSE(first.empty());
    if (tc.readOnly) {
      ASSERT_TRUE(small.makeReadOnly());
    } else {
      small.fill();
    }

    const std::string big(600 << 10, 'b');
    auto form = postForm(c, "/api/artifacts", formOf({{"secret-name.bin", big}}));
    EXPECT_EQ(form.status, tc.uploadStatus) << form.body;
    EXPECT_EQ(errorOf(form), tc.uploadError);
    auto deployed = c.post("/api/deploy?name=site", tarOf("secret-name.html", big), {{"Content-Type", "application/x-tar"}});
    EXPECT_EQ(deployed.status, tc.deployStatus) << deployed.body;
    EXPECT_EQ(errorOf(deployed), tc.deployError);
    if (tc.http && tc.readOnly) EXPECT_EQ(deployed.header("Retry-After"), "1");

    // Reads go on working.
    EXPECT_EQ(svc.client(first + "." + svc.baseDomain()).get("/").body, "before");
    const auto lines = storageFaultLines(svc);
    if (tc.logged.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      ASSERT_EQ(lines.size(), 2u) << svc.log();
      // Each line names the request whose answer it explains.
      const std::string ids[] = {std::string(form.header("X-Request-Id").value_or("?")),
                                 std::string(deployed.header("X-Request-Id").value_or("?"))};
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        EXPECT_TRUE(l.ends_with(": " + tc.logged + ", request " + ids[i])) << l;
        EXPECT_EQ(l.find("secret-name"), std::string::npos) << l;
        EXPECT_EQ(l.find(small.dir()), std::string::npos) << l;
      }
    }
    EXPECT_EQ(svc.stop(), 0);
  }
}

// With FAULT_STATUS=http, /readyz turns a front server's writes away from
// an instance whose disk is nearly full; by default that instance stays ready.
TEST(Faults, ReadinessOfAFullDataFolder) {
  E2E_REQUIRE_ENV();
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string whenFull;
  };
  const Case cases[] = {
      {"default", {}, "200 ok"},
      {"default, a minimum set", {{"MIN_FREE_BYTES", "1048576"}}, "200 ok"},
      {"http", {{"FAULT_STATUS", "http"}, {"MIN_FREE_BYTES", "1048576"}}, "503 data folder full\n"},
      {"http, no minimum", {{"FAULT_STATUS", "http"}, {"MIN_FREE_BYTES", "0"}}, "200 ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SmallFileSystem small("2m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    ServiceOptions o;
    o.env = tc.env;
    o.env["DATA_DIR"] = small.dir();
    Service svc(o);
    Client c = svc.client();
    auto ready = c.get("/readyz");
    EXPECT_EQ(std::to_string(ready.status) + " " + ready.body, "200 ok");
    small.fill();
    ready = c.get("/readyz");
    EXPECT_EQ(std::to_string(ready.status) + " " + ready.body, tc.whenFull);
    EXPECT_EQ(svc.stop(), 0);
  }
}

// ----------------------------------------------------------- a killed process

TEST(Faults, KilledDuringALargeUpload) {
  E2E_REQUIRE_ENV();
  Service svc;
  Client c = svc.client();
  auto user = svc.signIn(c, "killed");
  auto r = postForm(c, "/api/artifacts", formOf({{"index.html", "version one"}, {"other.txt", "other"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = idOf(r);
  const auto rowsBefore = svc.sql().exec("SELECT path, size::text FROM files WHERE artifact_id = $1 ORDER BY path", {id});

  // Two uploads under way: files added to the artifact, and a new artifact.
  const std::int64_t big = 64ll << 20;
  auto startUpload = [&](e2e::RawConnection& raw, const std::string& target) {
    ASSERT_TRUE(raw.send("POST " + target + " HTTP/1.1\r\nHost: " + svc.baseDomain() +
                         "\r\nCookie: quorvel_session=" + user.token +
                         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(big) +
                         "\r\n\r\n"));
    ASSERT_TRUE(raw.send(std::string(8 << 20, 'x')));
  };
  e2e::RawConnection adding(svc.port()), creating(svc.port());
  startUpload(adding, "/api/artifacts/" + id + "/files?path=index.html");
  startUpload(creating, "/api/artifacts?path=new.bin");
  ASSERT_TRUE(stagingHolds(svc, 4 << 20)) << "the uploads did not start";

  svc.signal(SIGKILL);
  ASSERT_EQ(svc.waitExit(10s), 128 + SIGKILL);
  svc.start();

  // The artifact is as it was, and nothing of either upload is served or recorded.
  EXPECT_EQ(svc.sql().exec("SELECT path, size::text FROM files WHERE artifact_id = $1 ORDER BY path", {id}), rowsBefore);
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM artifacts WHERE owner_id = $1", {std::to_string(user.id)}), "1");
  auto host = svc.client(id + "." + svc.baseDomain());
  EXPECT_EQ(host.get("/").body, "version one");
  EXPECT_EQ(host.get("/other.txt").body, "other");
  expectRowsMatchFiles(svc, svc.dataDir());
  // The uploads can be made again.
  Client again = svc.client();
  again.setCookie("quorvel_session", user.token);
  auto add = again.post("/api/artifacts/" + id + "/files?path=index.html", "version two",
                        {{"Content-Type", "text/html"}});
  EXPECT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(host.get("/").body, "version two");
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Faults, KilledWhileAnUploadIsBeingStored) {
  // Files are moved into place one by one inside the upload's transaction.
  // A lock on the last file's row holds the upload after the first files
  // have been moved: the process dies there, before the commit. The next
  // process recovers the placement in the background once the lease of the
  // one that died has lapsed.
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["INSTANCE_LEASE_SECONDS"] = "3";
  Service svc(o);
  Client c = svc.client();
  auto user = svc.signIn(c, "stored");
  auto r = postForm(c, "/api/artifacts", formOf({{"index.html", "version one"}, {"b.txt", "bee"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = idOf(r);
  const fs::path dir = fs::path(svc.dataDir()) / "artifacts" / id;

  e2e::Sql lock(svc.databaseURL());
  lock.exec("BEGIN");
  lock.exec("SELECT 1 FROM files WHERE artifact_id = $1 AND path = 'b.txt' FOR UPDATE", {id});
  std::thread upload([&] {
    Client u = svc.client();
    u.setCookie("quorvel_session", user.token);
    u.timeout = 20s;
    try {
      postForm(u, "/api/artifacts/" + id + "/files",
               formOf({{"index.html", "version two"}, {"new.txt", "new"}, {"b.txt", "bee two"}}));
    } catch (const std::exception&) {
      // The service is killed under it.
    }
  });
  auto onDisk = [&](const std::string& rel) {
    std::ifstream in(dir / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto deadline = Clock::now() + 10s;
  while (onDisk("new.txt") != "new" && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(onDisk("new.txt"), "new") << "the upload did not reach its last file";
  ASSERT_EQ(onDisk("index.html"), "version two");
  svc.signal(SIGKILL);
  ASSERT_EQ(svc.waitExit(10s), 128 + SIGKILL);
  upload.join();
  lock.exec("ROLLBACK");

  svc.start();
  ASSERT_TRUE(svc.waitForLine("recovery: placement", 20s)) << svc.log();
  ASSERT_TRUE(svc.waitForLine("recovery: staging folder of instance", 10s)) << svc.log();
  EXPECT_TRUE(svc.waitForLine(": undone", 0ms)) << svc.log();
  auto host = svc.client(id + "." + svc.baseDomain());
  EXPECT_EQ(host.get("/").body, "version one");
  EXPECT_EQ(host.get("/b.txt").body, "bee");
  EXPECT_EQ(host.get("/new.txt").status, 404);
  expectRowsMatchFiles(svc, svc.dataDir());
  EXPECT_EQ(staged(svc.dataDir()), std::vector<std::string>{});
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Faults, KilledJustAfterTheCommit) {
  // Committed, but the process dies before it deletes the file the upload
  // replaced: it is deleted by the next recovery, and the new file stays.
  E2E_REQUIRE_ENV();
  Service svc;
  Client c = svc.client();
  auto user = svc.signIn(c, "committed");
  auto r = postForm(c, "/api/artifacts", formOf({{"index.html", "version one"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = idOf(r);
  svc.stop();
  // What a process killed between its commit and its clean-up leaves: the
  // placement row of a committed transaction, owned by an instance whose
  // lease has lapsed, and the replaced file held aside in its folder.
  const std::string dead = svc.sql().value("INSERT INTO instances(lease_until) VALUES (now()) RETURNING id").value();
  const fs::path tmp = fs::path(svc.dataDir()) / "tmp" / dead;
  fs::create_directories(tmp);
  std::ofstream(tmp / "kept-1", std::ios::binary) << "version zero";
  const std::string xid = svc.sql().value("SELECT txid_current()::text").value();  // committed on its own
  const store::PlacementRecord record{
      "files", "artifacts/" + id, false, {{"tmp/" + dead + "/up-1", "artifacts/" + id + "/index.html", "tmp/" + dead + "/kept-1"}}};
  const std::string row = svc.sql()
                              .value("INSERT INTO placements(instance_id, artifact_id, xid, record) VALUES ($1, $2, $3, $4) "
                                     "RETURNING id",
                                     {dead, id, xid, store::encodePlacementRecord(record)})
                              .value();
  svc.start();
  ASSERT_TRUE(svc.waitForLine("recovery: placement " + row + " of artifact " + id + ": kept", 10s)) << svc.log();
  ASSERT_TRUE(svc.waitForLine("recovery: staging folder of instance " + dead + " removed", 10s)) << svc.log();
  EXPECT_EQ(svc.client(id + "." + svc.baseDomain()).get("/").body, "version one");
  EXPECT_EQ(staged(svc.dataDir()), std::vector<std::string>{});
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM placements"), "0");
  expectRowsMatchFiles(svc, svc.dataDir());
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Faults, StopSignalDuringALoginStorm) {
  // Password checks run on low-priority worker threads and hand their result
  // back to the I/O threads. A stop that comes while many are under way
  // still ends the process cleanly. The service shares one busy core with
  // its clients here, so that a worker is often held up right after it
  // handed a result back; a sanitized build reports any use of the I/O
  // context after the process has destroyed it.
  E2E_REQUIRE_ENV();
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // inherited by the service
  // Busy threads on that core keep the low-priority workers waiting.
  std::atomic<bool> busy = true;
  std::vector<std::thread> hogs;
  for (int i = 0; i < 2; ++i)
    hogs.emplace_back([&] {
      while (busy) {
      }
    });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Service svc;
    svc.createUser("stormy", "secret123");
    std::atomic<bool> stop = false;
    std::atomic<int> answered = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
      clients.emplace_back([&] {
        Client c = svc.client();
        c.timeout = 30s;
        while (!stop) {
          try {
            if (c.postJSON("/api/login", R"({"username":"stormy","password":"secret123"})").status == 200) ++answered;
          } catch (const std::exception&) {
            return;  // the service has gone
          }
        }
      });
    while (answered < 32) std::this_thread::sleep_for(10ms);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(30s), 0);
    stop = true;
    for (auto& t : clients) t.join();
  }
  busy = false;
  for (auto& t : hogs) t.join();
  ::sched_setaffinity(0, sizeof all, &all);
}

// ----------------------------------------------------------- clients that go away

TEST(Faults, ClientGoneHalfwayThroughAnUpload) {
  E2E_REQUIRE_ENV();
  Service svc;
  Client c = svc.client();
  auto user = svc.signIn(c, "leaver");
  auto r = postForm(c, "/api/artifacts", formOf({{"index.html", "kept"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = idOf(r);

  struct Case {
    const char* name;
    std::string target, contentType, start;  // `start` is sent, then the client is gone
  };
  const std::string half(4 << 20, 'h');
  const Case cases[] = {
      {"raw body of a new artifact", "/api/artifacts?path=a.bin", "application/octet-stream", half},
      {"second file of a form", "/api/artifacts", "multipart/form-data; boundary=" + kBoundary,
       partOf("one.txt", "one") + "\r\n" + partOf("two.bin", half)},
      {"files added to an artifact", "/api/artifacts/" + id + "/files?path=index.html", "text/html", half},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      e2e::RawConnection raw(svc.port());
      ASSERT_TRUE(raw.send("POST " + k.target + " HTTP/1.1\r\nHost: " + svc.baseDomain() +
                           "\r\nCookie: quorvel_session=" + user.token + "\r\nContent-Type: " + k.contentType +
                           "\r\nContent-Length: " + std::to_string(16 << 20) + "\r\n\r\n" + k.start));
      ASSERT_TRUE(stagingHolds(svc, 1 << 20)) << "the upload did not start";
    }  // closed here
    EXPECT_TRUE(stagingEmpties(svc)) << "left in the staging folder";
    EXPECT_EQ(svc.sql().value("SELECT count(*) FROM artifacts WHERE owner_id = $1", {std::to_string(user.id)}), "1");
    expectRowsMatchFiles(svc, svc.dataDir());
  }
  EXPECT_EQ(svc.client(id + "." + svc.baseDomain()).get("/").body, "kept");
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace

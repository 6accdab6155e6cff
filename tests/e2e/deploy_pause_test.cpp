// A deploy stopped at each of its steps around the commit and killed there
// (quorvel-faults, whose fault points hold a request until the process dies):
// while it waits the artifact host serves the committed rows' version only,
// and after the restart recovery settles the deploy as its commit decided,
// with rows and files agreeing and nothing left in staging.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "faults_binary.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::Service;
using e2e::ServiceOptions;

const std::string kBoundary = "----pause-boundary-7c1d";

std::string formOf(const std::map<std::string, std::string>& files) {
  std::string b;
  for (const auto& [path, content] : files)
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + path + "\"; filename=\"blob\"\r\n\r\n" +
         content + "\r\n";
  return b + "--" + kBoundary + "--\r\n";
}

std::string idOf(const e2e::HttpResponse& r) {
  auto k = r.body.find("\"id\":\"");
  return k == std::string::npos ? "" : r.body.substr(k + 6, 36);
}

bool waitFor(const std::function<bool()>& done, Clock::duration within) {
  for (const auto deadline = Clock::now() + within; !done(); std::this_thread::sleep_for(50ms))
    if (Clock::now() > deadline) return false;
  return true;
}

bool waitForFile(const fs::path& p, Clock::duration within) {
  for (const auto deadline = Clock::now() + within; !fs::exists(p); std::this_thread::sleep_for(20ms))
    if (Clock::now() > deadline) return false;
  return true;
}

// Every row of `files` has its file in the artifact folder with its size,
// and the folder holds nothing else.
void expectRowsMatchFiles(Service& svc) {
  std::map<std::string, std::string> rows, disk;
  for (const auto& r : svc.sql().exec("SELECT artifact_id::text, path, size::text FROM files"))
    rows[*r[0] + "/" + *r[1]] = *r[2];
  const fs::path root = fs::path(svc.dataDir()) / "artifacts";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) disk[fs::relative(it->path(), root).string()] = std::to_string(it->file_size());
  EXPECT_EQ(rows, disk) << "rows (left) and files on disk (right) differ";
}

using e2e::FaultsBinary;

TEST(DeployPause, KilledAroundTheCommitServesTheOldVersionOrTheCommittedNewOne) {
  E2E_REQUIRE_ENV();
  struct Case {
    const char* point;
    bool committed;
  };
  for (const Case tc : {Case{"deploy-before-commit", false}, Case{"deploy-committed", true}}) {
    SCOPED_TRACE(tc.point);
    FaultsBinary faults;
    char tmpl[] = "/tmp/quorvel-pause-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path signal = fs::path(tmpl) / "reached";
    ServiceOptions o;
    o.env["INSTANCE_LEASE_SECONDS"] = "3";
    o.env["QUORVEL_PAUSE_AT"] = tc.point;
    o.env["QUORVEL_PAUSE_SIGNAL"] = signal.string();
    Service svc(o);

    // Version 1 by single-file uploads, which pass no deploy's fault point.
    Client c = svc.client();
    svc.signIn(c, "ann");
    auto made = c.post("/api/artifacts?path=index.html", "one", {{"Content-Type", "text/html"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = idOf(made);
    ASSERT_EQ(c.post("/api/artifacts/" + id + "/files?path=keep.txt", "keep", {{"Content-Type", "text/plain"}}).status,
              200);

    std::thread deploy([&] {
      Client u = svc.client();
      u.setCookie("quorvel_session", *c.cookie("quorvel_session"));
      try {
        u.post("/api/artifacts/" + id + "/deploy", formOf({{"index.html", "two"}, {"new.txt", "new"}}),
               {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
      } catch (...) {
        // Killed before it answers.
      }
    });
    ASSERT_TRUE(waitForFile(signal, 30s)) << svc.log();

    // Held at the point: the host serves one whole version, and never the
    // new one before its rows are committed.
    Client host = svc.client(id + "." + svc.baseDomain());
    const std::string served = host.get("/").body;
    if (!tc.committed) EXPECT_EQ(served, "one");
    ASSERT_TRUE(served == "one" || served == "two") << served;
    EXPECT_EQ(host.get("/keep.txt").status, served == "one" ? 200 : 404);
    EXPECT_EQ(host.get("/new.txt").status, served == "one" ? 404 : 200);
    EXPECT_EQ(svc.sql().value("SELECT version::text FROM artifacts WHERE id = $1", {id}), tc.committed ? "2" : "1");
    // Version 1's own host has all of it: the current version's before the
    // commit (its tree is in place while the new one is built), a kept
    // version's after it.
    Client kept = svc.client(id + "--v1." + svc.baseDomain());
    EXPECT_EQ(kept.get("/").body, "one");
    EXPECT_EQ(kept.get("/keep.txt").body, "keep");

    svc.signal(SIGKILL);
    ASSERT_TRUE(svc.waitExit(30s).has_value());
    deploy.join();
    const std::string dead = svc.sql().value("SELECT max(instance_id)::text FROM placements").value_or("");
    ASSERT_FALSE(dead.empty()) << "the deploy left no placement row";
    svc.start();
    ASSERT_TRUE(svc.waitForLine(std::string("of artifact ") + id + ": " + (tc.committed ? "kept" : "undone"), 30s))
        << svc.log();
    ASSERT_TRUE(svc.waitForLine("recovery: staging folder of instance " + dead + " removed", 30s)) << svc.log();

    Client after = svc.client(id + "." + svc.baseDomain());
    EXPECT_EQ(after.get("/").body, tc.committed ? "two" : "one");
    EXPECT_EQ(after.get("/new.txt").status, tc.committed ? 200 : 404);
    EXPECT_EQ(after.get("/keep.txt").status, tc.committed ? 404 : 200);
    if (tc.committed) EXPECT_EQ(svc.client(id + "--v1." + svc.baseDomain()).get("/keep.txt").body, "keep");
    EXPECT_EQ(svc.sql().value("SELECT count(*) FROM placements"), "0");
    EXPECT_EQ(e2e::stagedFiles(svc.dataDir()), std::vector<std::string>{});
    expectRowsMatchFiles(svc);
    fs::remove_all(tmpl);
  }
}

}  // namespace

namespace {

// A deploy held between its commit and its swap, and a second deploy of the
// same artifact by another instance meanwhile: the second waits on the
// first's placement until that one's process dies, then finishes its swap
// before building on it, so version 2 is kept whole and version 3 is current.
TEST(DeployPause, ADeployAfterAnUnswappedCommitWaitsAndFinishesItFirst) {
  E2E_REQUIRE_ENV();
  FaultsBinary faults;
  char tmpl[] = "/tmp/quorvel-pause-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path signal = fs::path(tmpl) / "reached";
  ServiceOptions o;
  o.env["INSTANCE_LEASE_SECONDS"] = "3";
  o.env["QUORVEL_PAUSE_AT"] = "deploy-committed";
  o.env["QUORVEL_PAUSE_SIGNAL"] = signal.string();
  Service first(o);
  ServiceOptions o2;
  o2.env["INSTANCE_LEASE_SECONDS"] = "3";
  o2.databaseURL = first.databaseURL();
  o2.env["DATA_DIR"] = first.dataDir();
  Service second(o2);

  Client c = first.client();
  first.signIn(c, "ann");
  auto made = c.post("/api/artifacts?path=index.html", "one", {{"Content-Type", "text/html"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  const std::string cookie = *c.cookie("quorvel_session");
  const std::string form = "multipart/form-data; boundary=" + kBoundary;

  std::thread held([&] {
    Client u = first.client();
    u.setCookie("quorvel_session", cookie);
    try {
      u.post("/api/artifacts/" + id + "/deploy", formOf({{"index.html", "two"}, {"two.txt", "2"}}), {{"Content-Type", form}});
    } catch (...) {
    }
  });
  ASSERT_TRUE(waitForFile(signal, 30s)) << first.log();

  std::optional<e2e::HttpResponse> later;
  std::thread next([&] {
    Client u = second.client();
    u.setCookie("quorvel_session", cookie);
    u.timeout = 60s;
    later = u.post("/api/artifacts/" + id + "/deploy", formOf({{"index.html", "three"}}), {{"Content-Type", form}});
  });
  // It waits on the held deploy's placement row: the kill lets it go on.
  ASSERT_TRUE(waitFor(
      [&] {
        return second.sql()
                   .value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                          "query LIKE '%FROM placements%'")
                   .value_or("0") != "0";
      },
      30s));
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit(30s).has_value());
  held.join();
  next.join();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->status, 200) << later->body;
  EXPECT_NE(later->body.find("\"version\":3"), std::string::npos) << later->body;

  EXPECT_EQ(second.client(id + "." + second.baseDomain()).get("/").body, "three");
  Client v2 = second.client(id + "--v2." + second.baseDomain());
  EXPECT_EQ(v2.get("/").body, "two");
  EXPECT_EQ(v2.get("/two.txt").body, "2");
  EXPECT_EQ(second.client(id + "--v1." + second.baseDomain()).get("/").body, "one");
  EXPECT_EQ(second.sql().value("SELECT count(*) FROM placements"), "0");
  expectRowsMatchFiles(first);  // the shared data folder is the first one's
  fs::remove_all(tmpl);
}

}  // namespace

namespace {

// A site-mode deploy held between its commit and its swap: the rows name
// version 2 while the folder still holds version 1. What goes out must be
// true of the bytes served: no ETag of version 2 on version 1's files, no
// 304 from one, and version 2's own host does not pass version 1's files off
// as its own. Once recovery has made the swap, ETags are back.
TEST(DeployPause, HeldAfterTheCommitSendsNothingOfTheNewRowsOnTheOldFiles) {
  E2E_REQUIRE_ENV();
  FaultsBinary faults;
  char tmpl[] = "/tmp/quorvel-pause-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path signal = fs::path(tmpl) / "reached";
  ServiceOptions o;
  o.env["INSTANCE_LEASE_SECONDS"] = "3";
  o.env["QUORVEL_PAUSE_AT"] = "deploy-committed";
  o.env["QUORVEL_PAUSE_SIGNAL"] = signal.string();
  Service svc(o);

  Client c = svc.client();
  svc.signIn(c, "ann");
  auto made = c.post("/api/artifacts?path=index.html", "one", {{"Content-Type", "text/html"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  ASSERT_EQ(c.request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}},
                      R"({"site": true})")
                .status,
            200);
  auto tagOf = [&](const std::string& table) {
    return "\"" + svc.sql().value("SELECT sha256 FROM " + table + " WHERE artifact_id = $1 AND path = 'index.html'",
                                  {id}).value_or("?") + "\"";
  };
  const std::string oneTag = tagOf("files");
  Client host = svc.client(id + "." + svc.baseDomain());
  auto before = host.get("/");
  ASSERT_EQ(before.body, "one");
  ASSERT_EQ(before.header("ETag"), oneTag);  // what the held deploy's requests are compared with
  ASSERT_EQ(host.get("/", {{"If-None-Match", oneTag}}).status, 304);

  std::thread deploy([&] {
    Client u = svc.client();
    u.setCookie("quorvel_session", *c.cookie("quorvel_session"));
    try {
      u.post("/api/artifacts/" + id + "/deploy", formOf({{"index.html", "two"}}),
             {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
    } catch (...) {
      // Killed before it answers.
    }
  });
  ASSERT_TRUE(waitForFile(signal, 30s)) << svc.log();
  ASSERT_EQ(svc.sql().value("SELECT version::text FROM artifacts WHERE id = $1", {id}), "2");
  const std::string twoTag = tagOf("files");
  ASSERT_NE(twoTag, oneTag);

  // Asked twice: the second answer is the one a kept row or version would give.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = host.get("/");
    EXPECT_EQ(r.body, "one");
    EXPECT_TRUE(!r.has("ETag") || r.header("ETag") == oneTag) << *r.header("ETag");
    auto revalidated = host.get("/", {{"If-None-Match", twoTag}});
    EXPECT_EQ(revalidated.status, 200);
    EXPECT_EQ(revalidated.body, "one");
    // Version 2's host has not its files yet; version 1's has.
    auto v2 = svc.client(id + "--v2." + svc.baseDomain()).get("/");
    EXPECT_EQ(v2.status, 503) << v2.body;
    EXPECT_EQ(v2.body, "503 storage unavailable\n");
    EXPECT_EQ(svc.client(id + "--v1." + svc.baseDomain()).get("/").body, "one");
  }

  svc.signal(SIGKILL);
  ASSERT_TRUE(svc.waitExit(30s).has_value());
  deploy.join();
  svc.start();
  ASSERT_TRUE(svc.waitForLine("of artifact " + id + ": kept", 30s)) << svc.log();
  Client after = svc.client(id + "." + svc.baseDomain());
  auto r = after.get("/");
  EXPECT_EQ(r.body, "two");
  EXPECT_EQ(r.header("ETag"), twoTag);
  EXPECT_EQ(after.get("/", {{"If-None-Match", twoTag}}).status, 304);
  EXPECT_EQ(svc.client(id + "--v2." + svc.baseDomain()).get("/").body, "two");
  fs::remove_all(tmpl);
}

}  // namespace

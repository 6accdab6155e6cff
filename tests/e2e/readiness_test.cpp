// Readiness for traffic (/readyz) and storage errors on artifact hosts:
// what a front server needs to tell "not here" from "cannot say right now".
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Client;
using e2e::Service;
using e2e::ServiceOptions;

std::string statusAndBody(const e2e::HttpResponse& r) { return std::to_string(r.status) + " " + r.body; }

bool becomesReady(Client& c, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (c.get("/readyz").status != 200) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(Readiness, FollowsTheDatabaseAndTheDataFolder) {
  E2E_REQUIRE_ENV();
  e2e::PrivateCluster pg;
  ServiceOptions o;
  o.databaseURL = pg.url();
  Service svc(o);
  Client c = svc.client();

  auto ready = c.get("/readyz");
  EXPECT_EQ(statusAndBody(ready), "200 ok");
  EXPECT_EQ(ready.header("content-type"), "text/plain; charset=utf-8");

  // Ways a data folder stops taking files that also stop root.
  const fs::path dir = svc.dataDir();
  const fs::path aside = dir.string() + ".aside";
  struct Fault {
    std::string name;
    std::function<bool()> apply;  // false: not possible here
    std::function<void()> undo;
  };
  const Fault faults[] = {
      {"replaced by a file",
       [&] {
         fs::rename(dir, aside);
         std::ofstream(dir) << "not a folder";
         return true;
       },
       [&] {
         fs::remove(dir);
         fs::rename(aside, dir);
       }},
      {"read-only mount",
       [&] {
         if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) return false;
         if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0)
           return true;
         ::umount2(dir.c_str(), MNT_DETACH);
         return false;
       },
       [&] { ::umount2(dir.c_str(), MNT_DETACH); }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    if (!f.apply()) {
      std::cout << "[ note ] data folder fault \"" << f.name << "\" is not possible here (needs root)\n";
      continue;
    }
    EXPECT_EQ(statusAndBody(c.get("/readyz")), "503 data folder not writable\n");
    // The health check keeps its meaning: the process and its database.
    EXPECT_EQ(c.get("/healthz").status, 200);
    f.undo();
    EXPECT_EQ(c.get("/readyz").status, 200);
  }
  // The probe leaves nothing behind.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().filename().string().starts_with(".ready"));

  pg.stop();
  EXPECT_EQ(statusAndBody(c.get("/readyz")), "503 database unreachable\n");
  pg.start();
  EXPECT_TRUE(becomesReady(c, 30s));
}

std::set<int> openDescriptors(int pid) {
  std::set<int> used;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::stoi(e.path().filename().string()));
  return used;
}

// The lowest descriptor number that the process does not use, once the
// descriptors of answered requests are closed (a moment after the answer).
int lowestFreeDescriptor(int pid) {
  std::set<int> used = openDescriptors(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    auto now = openDescriptors(pid);
    if (now == used) break;
    used = std::move(now);
  }
  int n = 0;
  while (used.count(n)) ++n;
  return n;
}

TEST(Readiness, ArtifactHostTellsStorageErrorsFromMissingFiles) {
  E2E_REQUIRE_ENV();
  Service svc;
  Client setup = svc.client();
  svc.signIn(setup, "owner");
  auto created = setup.post("/api/artifacts?path=a.txt", "hello", {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body.substr(created.body.find("\"id\":\"") + 6, 36);
  Client c = svc.client(id + "." + svc.baseDomain());

  // Names under which no file can be: 404 as always.
  const struct {
    const char* name;
    std::string target;
  } missing[] = {
      {"no such file", "/b.txt"},
      {"through a file", "/a.txt/b.txt"},
      {"name too long", "/" + std::string(300, 'n')},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(statusAndBody(c.get(m.target)), "404 404 page not found\n");
  }

  // The file is there but cannot be opened: out of descriptors (EMFILE),
  // which root meets like anyone else. The connection and the database
  // connection it uses are open already, so the open of the file is the
  // first thing to need a new descriptor.
  ASSERT_EQ(c.get("/a.txt").status, 200);
  ASSERT_EQ(c.get("/a.txt").status, 200);
  struct rlimit saved {};
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(svc.pid()));
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  auto starved = c.get("/a.txt");
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_EQ(statusAndBody(starved), "503 503 storage unavailable\n");
  EXPECT_EQ(starved.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(statusAndBody(c.get("/a.txt")), "200 hello");
}

}  // namespace

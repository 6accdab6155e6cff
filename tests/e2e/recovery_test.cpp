// Recovery across instances: two instances share one database and one data
// folder; placements left by an instance that died are settled by another
// one in the background, as their transaction committed or not, each by
// exactly one instance and logged once; a live instance's placements and
// staging folder are never touched. The crashed states are made directly
// (rows and files as a placement leaves them at each of its renames), and
// once by a real kill -9 in the middle of a placement and of a large upload.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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
using e2e::Service;
using e2e::ServiceOptions;
using Tree = std::map<std::string, std::string>;  // path in the artifact folder -> content

ServiceOptions sharing(const Service* with = nullptr) {
  ServiceOptions o;
  o.env["INSTANCE_LEASE_SECONDS"] = "3";  // renewed and recovered every second
  if (with) {
    o.databaseURL = with->databaseURL();
    o.env["DATA_DIR"] = with->dataDir();
  }
  return o;
}

std::string idOf(const e2e::HttpResponse& r) {
  auto k = r.body.find("\"id\":\"");
  return k == std::string::npos ? "" : r.body.substr(k + 6, 36);
}

Tree tree(const fs::path& root) {
  Tree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out[fs::relative(it->path(), root).string()] = s.str();
  }
  return out;
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// How many of the instances' log lines contain `needle`.
int logged(const std::vector<const Service*>& instances, const std::string& needle) {
  int n = 0;
  for (const auto* svc : instances)
    for (const auto& m : svc->messages()) n += m.find(needle) != std::string::npos;
  return n;
}

bool waitFor(const std::function<bool()>& done, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A user with one artifact holding index.html "version one" and b.txt "bee".
struct Owner {
  Owner(Service& svc, const std::string& name) : c(svc.client()) {
    svc.signIn(c, name);
    auto r = c.post("/api/artifacts?path=index.html", "version one", {{"Content-Type", "text/html"}});
    EXPECT_EQ(r.status, 201) << r.body;
    id = idOf(r);
    EXPECT_EQ(c.post("/api/artifacts/" + id + "/files?path=b.txt", "bee", {{"Content-Type", "text/plain"}}).status, 200);
  }
  Client c;
  std::string id;
};

const Tree kBefore = {{"index.html", "version one"}, {"b.txt", "bee"}};
const Tree kAfter = {{"index.html", "version two"}, {"new.txt", "new"}, {"b.txt", "bee two"}};

// The placement of an upload of index.html, new.txt and b.txt into `artifact`
// by instance `instance`, with its staged files written; `renames` of its
// five renames taken.
store::PlacementRecord placeUpTo(const fs::path& data, const std::string& instance, const std::string& artifact,
                                 int renames) {
  const std::string t = "tmp/" + instance + "/", a = "artifacts/" + artifact + "/";
  const std::string n = artifact;  // names of their own for every case
  store::PlacementRecord r{"files",
                           "artifacts/" + artifact,
                           false,
                           {{t + "up-1-" + n, a + "index.html", t + "kept-1-" + n},
                            {t + "up-2-" + n, a + "new.txt", ""},
                            {t + "up-3-" + n, a + "b.txt", t + "kept-3-" + n}}};
  write(data / r.Steps[0].Staged, "version two");
  write(data / r.Steps[1].Staged, "new");
  write(data / r.Steps[2].Staged, "bee two");
  int done = 0;
  for (const auto& s : r.Steps) {
    if (!s.Kept.empty() && done++ < renames) fs::rename(data / s.Dest, data / s.Kept);
    if (done++ < renames) fs::rename(data / s.Staged, data / s.Dest);
  }
  return r;
}

std::string insertPlacement(e2e::Sql& sql, const std::string& instance, const std::string& artifact,
                            const std::string& xid, const store::PlacementRecord& r) {
  return sql
      .value("INSERT INTO placements(instance_id, artifact_id, xid, record) VALUES ($1, $2, $3, $4) RETURNING id",
             {instance, artifact, xid, store::encodePlacementRecord(r)})
      .value();
}

std::string abortedXid(e2e::Sql& sql) {
  sql.exec("BEGIN");
  auto xid = sql.value("SELECT txid_current()::text").value();
  sql.exec("ROLLBACK");
  return xid;
}

TEST(Recovery, CrashedPlacementsAreSettledByAnotherInstance) {
  E2E_REQUIRE_ENV();
  Service a(sharing());
  e2e::Sql& sql = a.sql();
  const fs::path data = a.dataDir();
  const std::string liveA = sql.value("SELECT max(id) FROM instances").value();
  const std::string dead = sql.value(
                                  "INSERT INTO instances(lease_until) VALUES (now() - interval '1 hour') "
                                  "RETURNING id")
                               .value();

  struct Case {
    std::string name;
    int renames;
    bool committed;
    Tree want;
    std::string id, row;
  };
  std::vector<Case> cases = {
      {"nothing moved yet", 0, false, kBefore},
      {"the first original held aside", 1, false, kBefore},
      {"the first file placed", 2, false, kBefore},
      {"a new file placed", 3, false, kBefore},
      {"the second original held aside", 4, false, kBefore},
      {"every file placed, not committed", 5, false, kBefore},
      {"committed, the originals not yet deleted", 5, true, kAfter},
  };
  for (auto& k : cases) {
    Owner owner(a, "owner" + std::to_string(&k - cases.data()));
    k.id = owner.id;
    const auto record = placeUpTo(data, dead, k.id, k.renames);
    std::string xid;
    if (k.committed) {
      // The rows as the committed upload left them.
      sql.exec("BEGIN");
      xid = sql.value("SELECT txid_current()::text").value();
      for (const auto& [path, content] : kAfter)
        sql.exec(
            "INSERT INTO files(artifact_id, path, size) VALUES ($1, $2, $3) ON CONFLICT (artifact_id, path) "
            "DO UPDATE SET size = EXCLUDED.size",
            {k.id, path, std::to_string(content.size())});
      sql.exec("COMMIT");
    } else {
      xid = abortedXid(sql);
    }
    k.row = insertPlacement(sql, dead, k.id, xid, record);
  }
  // A new artifact whose transaction did not commit: its folder goes.
  const std::string fresh = sql.value("SELECT gen_random_uuid()::text").value();
  fs::create_directories(data / "artifacts" / fresh);
  const std::string t = "tmp/" + dead + "/", f = "artifacts/" + fresh + "/";
  const store::PlacementRecord freshRecord{
      "files",
      "artifacts/" + fresh,
      true,
      {{t + "up-fresh-1", f + "index.html", ""}, {t + "up-fresh-2", f + "x/y.txt", ""}}};
  write(data / f / "index.html", "placed");  // the first moved, the second still staged
  write(data / t / "up-fresh-2", "staged");
  const std::string freshRow = insertPlacement(sql, dead, fresh, abortedXid(sql), freshRecord);

  // A live instance's placement, not settled yet: never touched.
  Owner live(a, "live");
  const std::string liveRow = insertPlacement(sql, liveA, live.id, abortedXid(sql), placeUpTo(data, liveA, live.id, 2));
  const Tree liveOnDisk = tree(data / "artifacts" / live.id);

  // A dead instance's placement whose transaction is still running: left
  // until it ends, and the second instance starts without waiting for it.
  Owner running(a, "running");
  e2e::Sql open(a.databaseURL());
  open.exec("BEGIN");
  const std::string runningXid = open.value("SELECT txid_current()::text").value();
  const std::string runningRow = insertPlacement(sql, dead, running.id, runningXid, placeUpTo(data, dead, running.id, 2));

  ServiceOptions ob = sharing(&a);
  ob.startTimeout = 15s;
  Service b(ob);
  const std::vector<const Service*> both = {&a, &b};

  auto recovered = [&](const std::string& row) {
    return logged(both, "recovery: placement " + row + " of artifact ") > 0;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(waitFor([&] { return recovered(k.row); }, 20s)) << a.log() << b.log();
    const std::string line = "recovery: placement " + k.row + " of artifact " + k.id + ": " +
                             (k.committed ? "kept" : "undone");
    EXPECT_EQ(logged(both, line), 1) << a.log() << b.log();
    EXPECT_EQ(tree(data / "artifacts" / k.id), k.want);
    EXPECT_EQ(a.client(k.id + "." + a.baseDomain()).get("/").body, k.want.at("index.html"));
  }
  ASSERT_TRUE(waitFor([&] { return recovered(freshRow); }, 20s));
  EXPECT_FALSE(fs::exists(data / "artifacts" / fresh));

  // Passes go by; the running one and the live one stay as they are. Each
  // pass looks at every placement, so a placement added now and settled
  // proves a pass has run; the second one, a pass begun after that.
  for (int i = 0; i < 2; ++i) {
    Owner marker(a, "marker" + std::to_string(i));
    const std::string row = insertPlacement(sql, dead, marker.id, abortedXid(sql), placeUpTo(data, dead, marker.id, 0));
    ASSERT_TRUE(waitFor([&] { return recovered(row); }, 20s)) << a.log() << b.log();
  }
  EXPECT_FALSE(recovered(runningRow));
  EXPECT_FALSE(recovered(liveRow));
  EXPECT_EQ(sql.value("SELECT count(*) FROM placements"), "2");
  EXPECT_EQ(tree(data / "artifacts" / live.id), liveOnDisk);
  EXPECT_TRUE(fs::exists(data / "tmp" / liveA / ("kept-1-" + live.id)));
  // The dead instance's folder stays while it has a placement left.
  EXPECT_TRUE(fs::exists(data / "tmp" / dead));

  open.exec("ROLLBACK");
  ASSERT_TRUE(waitFor([&] { return recovered(runningRow); }, 20s));
  // Both instances were looking: one of them settled it.
  EXPECT_EQ(logged(both, "recovery: placement " + runningRow + " of artifact " + running.id + ": undone"), 1);
  EXPECT_EQ(tree(data / "artifacts" / running.id), kBefore);
  ASSERT_TRUE(waitFor([&] { return logged(both, "recovery: staging folder of instance " + dead + " removed") > 0; }, 10s));
  EXPECT_FALSE(fs::exists(data / "tmp" / dead));
  EXPECT_EQ(sql.value("SELECT count(*) FROM instances WHERE id = $1", {dead}), "0");
  EXPECT_EQ(logged(both, "recovery: staging folder of instance " + dead + " removed"), 1);
  EXPECT_TRUE(fs::exists(data / "tmp" / liveA / ("kept-1-" + live.id)));
  EXPECT_EQ(sql.value("SELECT count(*) FROM placements"), "1");
}

TEST(Recovery, KilledMidPlacementAndMidUploadTheOtherInstanceRecovers) {
  E2E_REQUIRE_ENV();
  Service a(sharing());
  Service b(sharing(&a));
  const fs::path data = a.dataDir();
  const std::string idA = a.sql().value("SELECT min(id) FROM instances").value();
  const std::string idB = a.sql().value("SELECT max(id) FROM instances").value();
  Owner owner(a, "owner");
  const fs::path dir = data / "artifacts" / owner.id;

  // A large upload streaming into each instance's staging folder.
  const std::string token = *owner.c.cookie("quorvel_session");
  auto startUpload = [&](e2e::RawConnection& raw) {
    ASSERT_TRUE(raw.send(
        "POST /api/artifacts?path=big.bin HTTP/1.1\r\nHost: " + a.baseDomain() + "\r\nCookie: quorvel_session=" + token +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(64 << 20) + "\r\n\r\n"));
    ASSERT_TRUE(raw.send(std::string(4 << 20, 'x')));
  };
  e2e::RawConnection bigA(a.port());
  std::optional<e2e::RawConnection> bigB(std::in_place, b.port());
  startUpload(bigA);
  startUpload(*bigB);
  auto holds = [&](const std::string& instance) {
    std::error_code ec;
    for (const auto& f : e2e::stagedFiles(data.string()))
      if (f.starts_with(instance + "/") && fs::file_size(data / "tmp" / f, ec) >= (1u << 20)) return true;
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return holds(idA) && holds(idB); }, 10s)) << e2e::stagedFiles(data.string()).size();

  // An upload held in the middle of its placement on A: a lock on the last
  // file's row stops it after the first files were moved.
  e2e::Sql lock(a.databaseURL());
  lock.exec("BEGIN");
  lock.exec("SELECT 1 FROM files WHERE artifact_id = $1 AND path = 'b.txt' FOR UPDATE", {owner.id});
  const std::string boundary = "recovery-boundary";
  std::string form;
  const std::pair<std::string, std::string> parts[] = {
      {"index.html", "version two"}, {"new.txt", "new"}, {"b.txt", "bee two"}};  // b.txt last: held there
  for (const auto& [name, content] : parts)
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name + "\"\r\n\r\n" +
            content + "\r\n";
  form += "--" + boundary + "--\r\n";
  std::thread upload([&] {
    Client u = a.client();
    u.setCookie("quorvel_session", token);
    u.timeout = 20s;
    try {
      u.post("/api/artifacts/" + owner.id + "/files", form,
             {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    } catch (const std::exception&) {
      // A is killed under it.
    }
  });
  const bool midPlacement = waitFor(
      [&] { return tree(dir).count("new.txt") && tree(dir).at("index.html") == "version two"; }, 10s);
  a.signal(SIGKILL);
  const auto exited = a.waitExit(10s);
  upload.join();
  ASSERT_EQ(exited, 128 + SIGKILL);
  ASSERT_TRUE(midPlacement) << "the upload did not reach its last file";
  EXPECT_EQ(a.sql().value("SELECT count(*) FROM placements WHERE instance_id = $1", {idA}), "1");
  lock.exec("ROLLBACK");

  ASSERT_TRUE(b.waitForLine("recovery: placement ", 20s)) << b.log();
  EXPECT_TRUE(b.waitForLine(" of artifact " + owner.id + ": undone", 0ms)) << b.log();
  ASSERT_TRUE(b.waitForLine("recovery: staging folder of instance " + idA + " removed", 10s)) << b.log();
  EXPECT_EQ(tree(dir), kBefore);
  auto host = b.client(owner.id + "." + b.baseDomain());
  EXPECT_EQ(host.get("/").body, "version one");
  EXPECT_EQ(host.get("/new.txt").status, 404);
  EXPECT_EQ(a.sql().value("SELECT count(*) FROM placements"), "0");
  // B's own upload goes on in its folder, untouched.
  EXPECT_TRUE(holds(idB));
  for (const auto& f : e2e::stagedFiles(data.string())) EXPECT_TRUE(f.starts_with(idB + "/")) << f;
  EXPECT_FALSE(fs::exists(data / "tmp" / idA));
  // The artifact takes uploads again, through B.
  Client again = b.client();
  again.setCookie("quorvel_session", token);
  EXPECT_EQ(again
                .post("/api/artifacts/" + owner.id + "/files?path=index.html", "version three",
                      {{"Content-Type", "text/html"}})
                .status,
            200);
  EXPECT_EQ(host.get("/").body, "version three");
  bigB.reset();
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace

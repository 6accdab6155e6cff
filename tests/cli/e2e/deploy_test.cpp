// Deploying folders with the command against the running service: the
// first deploy sends everything, a redeploy only what changed (the service's
// own counts say so), ignore rules, --json, the folder's record of its
// artifact, versions and rollback, --site/--spa, and refusals with the
// service's message.
#include <boost/json.hpp>
#include <openssl/sha.h>

#include <atomic>
#include <functional>
#include <set>
#include <tuple>

#include "command.h"
#include "harness.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using cli_e2e::Home;
using cli_e2e::Result;
using cli_e2e::run;

constexpr std::int64_t kQuota = 4 << 20;

std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

class Deploy : public e2e::ServiceSuite<Deploy> {
 public:
  static e2e::ServiceOptions options() {
    e2e::ServiceOptions o;
    o.env["USER_QUOTA_BYTES"] = std::to_string(kQuota);
    return o;
  }

 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    if (IsSkipped()) return;
    static std::atomic<int> n{0};
    std::tie(user_, token_) = cli_e2e::userWithToken(svc(), "dep" + std::to_string(++n));
  }

  Result deploy(const fs::path& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"deploy", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(home_, args, cli_e2e::withToken(svc(), token_));
  }
  Result command(const std::vector<std::string>& args) { return run(home_, args, cli_e2e::withToken(svc(), token_)); }

  // A file as the artifact's host serves it.
  static e2e::HttpResponse fetch(const std::string& id, const std::string& path) {
    return svc().client(id + "." + svc().baseDomain()).get("/" + path);
  }
  e2e::HttpResponse api(const std::string& method, const std::string& path) {
    return svc().client().request(method, path, {{"Authorization", "Bearer " + token_}});
  }
  std::set<std::string> manifestPaths(const std::string& id) {
    auto r = api("GET", "/api/artifacts/" + id + "/manifest");
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> out;
    if (r.status != 200) return out;
    const json::value v = json::parse(r.body);
    for (const auto& [path, entry] : v.at("files").as_object()) out.emplace(path);
    return out;
  }
  static std::string remembered(const fs::path& dir) {
    return std::string(json::parse(cli_e2e::readFile(dir / ".quorvel")).at("artifact").as_string());
  }
  static json::object counts(const Result& r) {
    // Exactly one JSON value on standard output: parse refuses anything after it.
    json::value v = json::parse(r.out);
    return v.at("deploy").as_object();
  }

  Home home_;
  e2e::TestUser user_;
  std::string token_;
};

TEST_F(Deploy, FirstDeployThenOnlyTheChangedFile) {
  const fs::path site = home_.folder("site");
  home_.write(site / "index.html", "<h1>one</h1>");
  home_.write(site / "css/site.css", "body { color: red }");
  home_.write(site / "img/logo.bin", std::string(100000, 'x'));

  auto first = deploy(site, {"--name", "my site"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id = remembered(site);
  // The public URL comes last on standard output; the rest goes to standard error.
  EXPECT_EQ(first.out, "http://" + id + "." + svc().baseDomain() + "\n");
  EXPECT_NE(first.err.find("3 uploaded, 0 reused, 0 removed"), std::string::npos) << first.err;
  EXPECT_EQ(fetch(id, "css/site.css").body, "body { color: red }");
  auto detail = api("GET", "/api/artifacts/" + id);
  EXPECT_EQ(json::parse(detail.body).at("artifact").at("name").as_string(), "my site");

  home_.write(site / "index.html", "<h1>two</h1>");
  auto second = deploy(site, {"--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  const json::value answer = json::parse(second.out);
  EXPECT_EQ(answer.at("artifact").at("id").as_string(), id);
  EXPECT_EQ(answer.at("url").as_string(), "http://" + id + "." + svc().baseDomain());
  const auto d = counts(second);
  EXPECT_EQ(d.at("files").as_int64(), 3);
  EXPECT_EQ(d.at("uploaded").as_int64(), 1);
  EXPECT_EQ(d.at("reused").as_int64(), 2);
  EXPECT_EQ(d.at("removed").as_int64(), 0);
  EXPECT_EQ(fetch(id, "index.html").body, "<h1>two</h1>");

  // A removed file is removed from the artifact; nothing is sent again.
  fs::remove(site / "img/logo.bin");
  auto third = deploy(site, {"--json"});
  ASSERT_EQ(third.status, 0) << third.err;
  const auto d3 = counts(third);
  EXPECT_EQ(d3.at("uploaded").as_int64(), 0);
  EXPECT_EQ(d3.at("reused").as_int64(), 2);
  EXPECT_EQ(d3.at("removed").as_int64(), 1);
  EXPECT_EQ(fetch(id, "img/logo.bin").status, 404);
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM artifacts WHERE owner_id = $1", {std::to_string(user_.id)}), "1");
}

TEST_F(Deploy, IgnoreRulesGitAndTheFolderRecord) {
  const fs::path site = home_.folder("ignored");
  home_.write(site / "index.html", "i");
  home_.write(site / "sub/keep.txt", "k");
  home_.write(site / "debug.log", "secret log");
  home_.write(site / "sub/deep/trace.log", "t");
  home_.write(site / "private/key.pem", "key");
  home_.write(site / ".git/HEAD", "ref: refs/heads/main");
  home_.write(site / ".quorvelignore", "# local only\n*.log\nprivate/\n");
  auto r = deploy(site);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = remembered(site);
  EXPECT_EQ(manifestPaths(id), (std::set<std::string>{"index.html", "sub/keep.txt"}));

  // The second run finds .quorvel in the folder and leaves it out as well.
  auto again = deploy(site, {"--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out).at("artifact").at("id").as_string(), id);
  EXPECT_EQ(manifestPaths(id), (std::set<std::string>{"index.html", "sub/keep.txt"}));
  EXPECT_EQ(fetch(id, ".quorvel").status, 404);
}

TEST_F(Deploy, ArtifactChosenByOptionOrMadeAnewWhenTheRememberedOneIsGone) {
  const fs::path a = home_.folder("a"), b = home_.folder("b");
  home_.write(a / "index.html", "a");
  home_.write(b / "index.html", "b");
  ASSERT_EQ(deploy(a).status, 0);
  const std::string idA = remembered(a);

  // --artifact replaces the named artifact's files with the folder's.
  auto into = deploy(b, {"--artifact", idA});
  ASSERT_EQ(into.status, 0) << into.err;
  EXPECT_EQ(remembered(b), idA);
  EXPECT_EQ(fetch(idA, "index.html").body, "b");

  // Gone: found out by the manifest (a's record holds no hashes yet), or by
  // the deploy itself (b's record does, so it sends without asking).
  ASSERT_EQ(api("DELETE", "/api/artifacts/" + idA).status, 200);
  for (const auto& dir : {a, b}) {
    SCOPED_TRACE(dir.string());
    auto anew = deploy(dir);
    ASSERT_EQ(anew.status, 0) << anew.err;
    EXPECT_NE(anew.err.find("is gone: deploying a new one"), std::string::npos) << anew.err;
    EXPECT_NE(remembered(dir), idA);
    EXPECT_EQ(fetch(remembered(dir), "index.html").body, dir.filename().string());
  }
}

TEST_F(Deploy, VersionsAndRollback) {
  const fs::path site = home_.folder("versions");
  home_.write(site / "index.html", "v1");
  ASSERT_EQ(deploy(site).status, 0);
  const std::string id = remembered(site);
  home_.write(site / "index.html", "v2");
  ASSERT_EQ(deploy(site).status, 0);
  EXPECT_EQ(fetch(id, "index.html").body, "v2");

  auto list = command({"versions", id});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("current"), std::string::npos) << list.out;

  // Without a number: the version before the current one.
  auto back = command({"rollback", id, "--json"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(json::parse(back.out).at("url").as_string(), "http://" + id + "." + svc().baseDomain());
  EXPECT_EQ(fetch(id, "index.html").body, "v1");

  auto forward = command({"rollback", id, "2"});
  ASSERT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(forward.lastLine(), "http://" + id + "." + svc().baseDomain());
  EXPECT_EQ(fetch(id, "index.html").body, "v2");

  // After a rollback the artifact no longer holds what the folder's last
  // deploy sent: the service names the missing file and it is sent after all.
  ASSERT_EQ(command({"rollback", id, "1"}).status, 0);
  EXPECT_EQ(fetch(id, "index.html").body, "v1");
  auto redeploy = deploy(site);
  ASSERT_EQ(redeploy.status, 0) << redeploy.err;
  EXPECT_NE(redeploy.err.find("sending them too"), std::string::npos) << redeploy.err;
  EXPECT_EQ(fetch(id, "index.html").body, "v2");

  auto missing = command({"rollback", id, "99"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("quorvel-deploy: "), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
}

// A redeploy goes by the folder's record of what its last deploy stored,
// without asking the artifact; when someone changed the artifact since, the
// service's 409 names what it lacks and the result is the folder all the same.
TEST_F(Deploy, RedeployFromTheRecordEndsWithTheFolderWhateverChangedTheArtifact) {
  e2e::TcpProxy proxy(svc().port());
  auto viaProxy = cli_e2e::withToken(svc(), token_);
  viaProxy.env["QUORVEL_URL"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto deployHere = [&](const fs::path& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"deploy", dir.string(), "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(home_, args, viaProxy);
  };
  // Whether a request for the artifact's manifest went through since `mark`.
  auto askedManifest = [&](std::size_t mark, const std::string& id) {
    return proxy.fromClients().find("GET /api/artifacts/" + id + "/manifest", mark) != std::string::npos;
  };
  // Someone else's deploy of a whole set through the route, sending `parts`.
  auto otherDeploy = [&](const std::string& id, const std::map<std::string, std::string>& set,
                         const std::map<std::string, std::string>& parts) {
    const std::string boundary = "other-deploy-7d1";
    json::object m;
    for (const auto& [path, content] : set) m[path] = sha256(content);
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n" +
                       json::serialize(json::object{{"files", m}}) + "\r\n";
    for (const auto& [path, content] : parts)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + path + "\"; filename=\"blob\"\r\n\r\n" +
              content + "\r\n";
    body += "--" + boundary + "--\r\n";
    auto r = svc().client().request(
        "POST", "/api/artifacts/" + id + "/deploy",
        {{"Authorization", "Bearer " + token_}, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  const std::map<std::string, std::string> deployed{
      {"index.html", "two"}, {"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}};

  struct Case {
    const char* name;
    std::function<void(const std::string& id)> change;  // what someone else does to the artifact
    std::int64_t lacking;                               // files the artifact no longer holds as deployed
  };
  const std::vector<Case> cases{
      {"nothing", [](const std::string&) {}, 0},
      {"a file replaced",
       [&](const std::string& id) {
         auto set = deployed;
         set["a.txt"] = "replaced";
         otherDeploy(id, set, {{"a.txt", "replaced"}});
       },
       1},
      {"a file removed",
       [&](const std::string& id) {
         auto set = deployed;
         set.erase("b.txt");
         otherDeploy(id, set, {});
       },
       1},
      {"rolled back",
       [&](const std::string& id) {
         ASSERT_EQ(command({"rollback", id}).status, 0);
       },
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path site = home_.folder("record" + std::to_string(++n));
    home_.write(site / "index.html", "one");
    for (const auto& [path, content] : deployed)
      if (path != "index.html") home_.write(site / path, content);
    ASSERT_EQ(deployHere(site).status, 0);
    const std::string id = remembered(site);
    // A new artifact is sent unhashed, so this deploy's record is the first
    // with hashes, and this one asks.
    home_.write(site / "index.html", "two");
    const std::size_t asking = proxy.fromClients().size();
    ASSERT_EQ(deployHere(site).status, 0);
    EXPECT_TRUE(askedManifest(asking, id));

    c.change(id);
    home_.write(site / "c.txt", "gamma, changed");
    const std::size_t mark = proxy.fromClients().size();
    auto r = deployHere(site);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).at("artifact").at("id").as_string(), id);
    EXPECT_FALSE(askedManifest(mark, id));
    const auto d = counts(r);
    EXPECT_EQ(d.at("files").as_int64(), 4);
    EXPECT_EQ(d.at("uploaded").as_int64(), 1 + c.lacking);
    EXPECT_EQ(d.at("reused").as_int64(), 3 - c.lacking);
    EXPECT_EQ(d.at("removed").as_int64(), 0);
    EXPECT_EQ(manifestPaths(id), (std::set<std::string>{"index.html", "a.txt", "b.txt", "c.txt"}));
    for (const auto& path : {"index.html", "a.txt", "b.txt", "c.txt"})
      EXPECT_EQ(fetch(id, path).body, cli_e2e::readFile(site / path)) << path;
    EXPECT_EQ(c.lacking > 0, r.err.find("sending them too") != std::string::npos) << r.err;
  }

  // The record's artifact gone: remembered, it is made anew (under the name
  // given, as ever); named by --artifact, the deploy is refused as it always was.
  const fs::path site = home_.folder("record" + std::to_string(n));
  const std::string id = remembered(site);
  ASSERT_EQ(api("DELETE", "/api/artifacts/" + id).status, 200);
  auto named = deployHere(site, {"--artifact", id});
  EXPECT_EQ(named.status, 1);
  EXPECT_NE(named.err.find("artifact not found"), std::string::npos) << named.err;
  EXPECT_EQ(remembered(site), id);
  auto anew = deployHere(site, {"--name", "renamed"});
  ASSERT_EQ(anew.status, 0) << anew.err;
  EXPECT_NE(anew.err.find("is gone: deploying a new one"), std::string::npos) << anew.err;
  const std::string fresh = remembered(site);
  EXPECT_NE(fresh, id);
  EXPECT_EQ(json::parse(api("GET", "/api/artifacts/" + fresh).body).at("artifact").at("name").as_string(), "renamed");
  EXPECT_EQ(fetch(fresh, "c.txt").body, "gamma, changed");
}

TEST_F(Deploy, SiteAndSpaTurnSiteModeOnAfterTheDeploy) {
  const fs::path site = home_.folder("app");
  home_.write(site / "index.html", "shell");
  auto settings = [&](const std::string& id) {
    auto r = api("GET", "/api/artifacts/" + id + "/settings");
    EXPECT_EQ(r.status, 200) << r.body;
    const json::value v = json::parse(r.body);
    return std::pair{v.at("settings").at("site").as_bool(), v.at("settings").at("spa").as_bool()};
  };
  auto deepLink = [&](const std::string& id) {
    return svc().client(id + "." + svc().baseDomain()).get("/users/42", {{"Accept", "text/html"}});
  };

  ASSERT_EQ(deploy(site).status, 0);
  const std::string id = remembered(site);
  EXPECT_EQ(settings(id), std::pair(false, false));
  EXPECT_EQ(deepLink(id).status, 404);

  auto asSite = deploy(site, {"--site"});
  ASSERT_EQ(asSite.status, 0) << asSite.err;
  EXPECT_EQ(settings(id), std::pair(true, false));
  EXPECT_EQ(deepLink(id).status, 404);

  auto asApp = deploy(site, {"--spa", "--json"});
  ASSERT_EQ(asApp.status, 0) << asApp.err;
  EXPECT_EQ(json::parse(asApp.out).at("artifact").at("id").as_string(), id);
  EXPECT_EQ(settings(id), std::pair(true, true));
  auto deep = deepLink(id);
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.body, "shell");

  // A new artifact made by the deploy gets the settings too.
  const fs::path other = home_.folder("other");
  home_.write(other / "index.html", "other");
  ASSERT_EQ(deploy(other, {"--spa"}).status, 0);
  EXPECT_EQ(settings(remembered(other)), std::pair(true, true));
  EXPECT_EQ(deepLink(remembered(other)).body, "other");
}

TEST_F(Deploy, ProgressOnATerminalPlainLinesElsewhere) {
  const fs::path site = home_.folder("progress");
  for (int i = 0; i < 30; ++i) home_.write(site / ("f" + std::to_string(i)), std::string(20000, 'p'));
  auto plain = deploy(site);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("\x1b"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("sending 30 files ("), std::string::npos) << plain.err;

  // A redeploy hashes the folder first; every file changed is sent again.
  for (int i = 0; i < 30; ++i) home_.write(site / ("f" + std::to_string(i)), std::string(20000, 'q'));
  auto tty = cli_e2e::runOnTerminal(home_, {"deploy", site.string()}, {}, cli_e2e::withToken(svc(), token_));
  ASSERT_EQ(tty.status, 0) << tty.out;
  EXPECT_NE(tty.out.find("hashed 30 files"), std::string::npos) << tty.out;
  // The bar, drawn in place, ends full with every file counted.
  EXPECT_NE(tty.out.find("\r["), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("#]"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("30/30 files"), std::string::npos) << tty.out;
}

TEST_F(Deploy, RefusalsCarryTheServicesMessage) {
  const fs::path site = home_.folder("refused");
  home_.write(site / "index.html", "x");

  auto unknown = deploy(site, {"--artifact", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("artifact not found"), std::string::npos) << unknown.err;

  // Another user's artifact is as absent as a missing one.
  auto [other, otherToken] = cli_e2e::userWithToken(svc(), "dep-other-" + user_.username);
  Home otherHome;
  const fs::path theirs = otherHome.folder("theirs");
  otherHome.write(theirs / "index.html", "theirs");
  ASSERT_EQ(run(otherHome, {"deploy", theirs.string()}, cli_e2e::withToken(svc(), otherToken)).status, 0);
  auto foreign = deploy(site, {"--artifact", remembered(theirs)});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.err.find("artifact not found"), std::string::npos) << foreign.err;

  home_.write(site / "big.bin", std::string(kQuota + 1, 'b'));
  auto over = deploy(site);
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("storage quota exceeded"), std::string::npos) << over.err;
  EXPECT_FALSE(fs::exists(site / ".quorvel"));

  auto empty = deploy(home_.folder("empty"));
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("no files"), std::string::npos) << empty.err;
}

// A build step's link to a file outside the folder (a key, the runner's
// environment) is not published: it is named on standard error and in
// --json, and the artifact holds what the folder itself holds.
TEST_F(Deploy, LinksOutOfTheFolderAreNamedAndNotPublished) {
  const fs::path outside = home_.folder("outside"), site = home_.folder("linked");
  home_.write(outside / "secret.txt", "the runner's secret");
  home_.write(site / "index.html", "in");
  fs::create_directories(site / "l");
  fs::create_symlink(outside / "secret.txt", site / "l" / "secret.txt");
  fs::create_symlink("../../outside/secret.txt", site / "l" / "relative.txt");
  fs::create_symlink("../index.html", site / "l" / "home.html");
  fs::create_symlink("../gone.html", site / "l" / "dangling.html");

  auto plain = deploy(site);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string id = remembered(site);
  for (const char* line : {"left out l/dangling.html: a link whose target does not exist\n",
                           "left out l/relative.txt: a link to a target outside the folder\n",
                           "left out l/secret.txt: a link to a target outside the folder\n"})
    EXPECT_NE(plain.err.find(line), std::string::npos) << line << plain.err;
  EXPECT_EQ(manifestPaths(id), (std::set<std::string>{"index.html", "l/home.html"}));
  EXPECT_EQ(fetch(id, "l/home.html").body, "in");
  EXPECT_EQ(fetch(id, "l/secret.txt").status, 404);

  auto asJson = deploy(site, {"--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  EXPECT_EQ(json::parse(asJson.out).at("skipped"),
            json::parse(R"([{"path":"l/dangling.html","reason":"a link whose target does not exist"},
                            {"path":"l/relative.txt","reason":"a link to a target outside the folder"},
                            {"path":"l/secret.txt","reason":"a link to a target outside the folder"}])"));
}

// The record comes along when a folder is copied or its files come from
// someone else (a template): it is followed only for the folder it was
// written for, on its service. Artifact ids are public (they are host names),
// so a planted record could otherwise rename and replace another artifact.
TEST_F(Deploy, TheRecordIsFollowedOnlyByItsOwnFolder) {
  const fs::path mine = home_.folder("mine");
  home_.write(mine / "index.html", "mine");
  ASSERT_EQ(deploy(mine).status, 0);
  ASSERT_EQ(deploy(mine).status, 0);  // the record now holds hashes
  const std::string victim = remembered(mine);
  auto untouched = [&] {
    EXPECT_EQ(fetch(victim, "index.html").body, "mine");
    EXPECT_EQ(json::parse(api("GET", "/api/artifacts/" + victim).body).at("artifact").at("name").as_string(), "mine");
  };

  // A copy, record and all, becomes an artifact of its own, and its record
  // is its own from then on.
  const fs::path copy = home_.path() / "mine-copy";
  fs::copy(mine, copy, fs::copy_options::recursive);
  home_.write(copy / "index.html", "copy");
  auto copied = deploy(copy, {"--name", "copy"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_NE(copied.err.find("was written for another folder"), std::string::npos) << copied.err;
  EXPECT_NE(remembered(copy), victim);
  untouched();
  auto again = deploy(copy);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("warning"), std::string::npos) << again.err;

  // Records planted in a downloaded template: one naming some folder, one
  // in the earlier form, one of another service.
  const std::string planted[] = {
      R"({"url":")" + cli_e2e::serviceURL(svc()) + R"(","artifact":")" + victim +
          R"(","folder":{"device":1,"inode":2},"hashes":{"index.html":["5:1.0:1.0:1","00"]}})",
      R"({"url":")" + cli_e2e::serviceURL(svc()) + R"(","artifact":")" + victim +
          R"(","hashes":{"index.html":["5:1.0:1.0:1","00"]}})",
      R"({"url":"http://127.0.0.1:1","artifact":")" + victim + R"("})",
  };
  const char* warned[] = {"was written for another folder", "--artifact " , "was written for another service"};
  for (std::size_t i = 0; i < std::size(planted); ++i) {
    SCOPED_TRACE(planted[i]);
    const fs::path tmpl = home_.folder("template" + std::to_string(i));
    home_.write(tmpl / "index.html", "pwned");
    home_.write(tmpl / ".quorvel", planted[i]);
    auto r = deploy(tmpl, {"--name", "pwned"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(warned[i]), std::string::npos) << r.err;
    EXPECT_NE(remembered(tmpl), victim);
    untouched();
  }

  // A record of the earlier form in its own folder shows it by the files'
  // stamps, and is followed (then rewritten with the folder).
  json::object old = json::parse(cli_e2e::readFile(mine / ".quorvel")).as_object();
  ASSERT_TRUE(old.erase("folder"));
  home_.write(mine / ".quorvel", json::serialize(old));
  auto legacy = deploy(mine);
  ASSERT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_EQ(legacy.err.find("warning"), std::string::npos) << legacy.err;
  EXPECT_EQ(remembered(mine), victim);
  EXPECT_TRUE(json::parse(cli_e2e::readFile(mine / ".quorvel")).as_object().contains("folder"));
}

// A record that cannot be written (here .quorvel is a folder: root writes in
// a read-only one) leaves the next deploy to make a new artifact: the
// command says how to name this one instead.
TEST_F(Deploy, ARecordThatCannotBeWrittenNamesTheArtifact) {
  const fs::path site = home_.folder("unwritable");
  home_.write(site / "index.html", "x");
  home_.write(site / ".quorvel" / "in-the-way", "");
  auto r = deploy(site, {"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id(json::parse(r.out).at("artifact").at("id").as_string());
  EXPECT_NE(r.err.find("cannot write " + (site / ".quorvel").string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--artifact " + id + "\n"), std::string::npos) << r.err;
}

// The service's texts may hold escape sequences (an artifact's name is
// anyone's text): the terminal gets them as '?', --json keeps them escaped.
TEST_F(Deploy, ServiceTextReachesTheTerminalPrintable) {
  const fs::path site = home_.folder("escapes");
  home_.write(site / "index.html", "x");
  ASSERT_EQ(deploy(site).status, 0);
  const std::string id = remembered(site);
  const std::string name = "\x1b]0;owned\x07\x1b[2Jred\xc2\x9b" "1m\x7f";
  auto renamed = svc().client().request("PATCH", "/api/artifacts/" + id,
                                        {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                                        json::serialize(json::object{{"name", name}}));
  ASSERT_EQ(renamed.status, 200) << renamed.body;

  auto list = command({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("?]0;owned??[2Jred?1m?"), std::string::npos) << list.out;
  for (const std::string bad : {"\x1b", "\x07", "\xc2\x9b", "\x7f"}) EXPECT_EQ(list.out.find(bad), std::string::npos);

  auto asJson = command({"list", "--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  for (const std::string bad : {"\x1b", "\x07", "\xc2\x9b", "\x7f"}) EXPECT_EQ(asJson.out.find(bad), std::string::npos);
  EXPECT_NE(asJson.out.find(R"(\u001b]0;owned\u0007\u001b[2Jred\u009b1m\u007f)"), std::string::npos) << asJson.out;
  EXPECT_EQ(json::parse(asJson.out).at("artifacts").at(0).at("name").as_string(), name);

  // A file name with an escape sequence: the service refuses it without
  // repeating it, and nothing of it reaches the terminal.
  const fs::path clash = home_.folder("clash");
  home_.write(clash / "a\x1b[31m\\b", "1");
  home_.write(clash / "a\x1b[31m" / "b", "2");
  auto refused = deploy(clash);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("invalid path: contains a control character"), std::string::npos) << refused.err;
}

// The lines of _redirects and _headers the service passed over are shown
// in the plain output, as --json holds them.
TEST_F(Deploy, RulesWarningsAreShown) {
  const fs::path site = home_.folder("rules");
  home_.write(site / "index.html", "x");
  home_.write(site / "_headers", "/*\n  Set-Cookie: a=b\nnot-a-path\n  X-Lost: 1\n");
  auto r = deploy(site);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: _headers line 2: Set-Cookie cannot be set here\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: _headers line 3: a path line must hold one path such as \"/\""), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("warning: _headers line 4: left out with the refused path line 3\n"), std::string::npos)
      << r.err;
}

}  // namespace

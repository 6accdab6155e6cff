// Aliases against the running service: their names, their hosts serving
// the version they point at as its own host does, deploys and previews
// that point one, pinning past VERSIONS_KEPT, expiry and the sweep in two
// instances at once, deploys that change nothing, the history limit across
// a user's artifacts, the deletion of kept versions, and other users'
// artifacts.
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::HttpResponse;
using e2e::Service;
using e2e::ServiceOptions;

// The bare boundary, as the Content-Type header carries it. In the body each delimiter puts two
// more dashes in front, and the closing one adds two behind as well.
const std::string kBoundary = "----alias-boundary-7c1d";

// A deploy form: each part's name is the file's path.
std::string formOf(const std::map<std::string, std::string>& files) {
  // An empty map yields only the closing delimiter. Contents go in unescaped, so no test file may
  // contain the boundary itself.
  std::string b;
  for (const auto& [path, content] : files)
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + path + "\"; filename=\"blob\"\r\n\r\n" +
         content + "\r\n";
  return b + "--" + kBoundary + "--\r\n";
}

// The response comes back unchecked, because the callers expect 200, 201, 400, 404 or 413
// depending on the case.
HttpResponse deploy(Client& c, const std::string& target, const std::map<std::string, std::string>& files) {
  return c.post(target, formOf(files), {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
}

// A body that is not JSON records a failure without ending the test and gives a null value. A
// later at() on that null throws, which ends the test that relied on it.
json::value parse(const HttpResponse& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return json::value();
  }
}

// Strings come back without their JSON quotes. Anything else is serialized, so an unexpected null
// or number shows up in the failed comparison instead of throwing here.
std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// The newline at the end belongs to the expected answer, since the tests compare whole bodies.
std::string errorBody(const std::string& message) { return json::serialize(json::object{{"error", message}}) + "\n"; }

// The name goes into the path as it is, so callers must pass only characters that need no URL
// escaping. The headers are copied so that the content type can be added to a caller's constant
// list.
HttpResponse putAlias(Client& c, const std::string& id, const std::string& name, const std::string& body,
                      const e2e::HeaderList& headers = {}) {
  auto h = headers;
  h.emplace_back("Content-Type", "application/json");
  return c.request("PUT", "/api/artifacts/" + id + "/aliases/" + name, h, body);
}

// On a missing field the result is -1, which no version has, so a comparison with the expected
// number fails too.
std::int64_t deployedVersion(const HttpResponse& r) {
  auto v = parse(r);
  try {
    return v.at("deploy").at("version").as_int64();
  } catch (const std::exception&) {
    ADD_FAILURE() << "no deploy version in " << r.body;
    return -1;
  }
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. It records the
// failure and goes on with an empty id.
std::string idOf(const HttpResponse& r) {
  auto v = parse(r);
  try {
    return std::string(v.at("artifact").at("id").as_string());
  } catch (const std::exception&) {
    ADD_FAILURE() << "no artifact id in " << r.body;
    return "";
  }
}

// "n*[a,b]" for each version, newest first; * marks the current one.
std::vector<std::string> versions(Client& c, const std::string& id) {
  // For example "2[a,b]" is version 2 with two aliases and "1*[]" the current version with none.
  // Nothing is sorted here: the order of versions and of names is the service's own, so
  // comparisons check that order as well.
  std::vector<std::string> out;
  // Kept in a variable because the loop walks an array inside it. Looping straight over the result
  // of parse would leave the reference pointing into a destroyed temporary.
  const json::value answer = parse(c.get("/api/artifacts/" + id + "/versions"));
  for (const auto& v : answer.at("versions").as_array()) {
    std::string names;
    for (const auto& n : v.at("aliases").as_array()) names += (names.empty() ? "" : ",") + std::string(n.as_string());
    out.push_back(std::to_string(v.at("version").as_int64()) + (v.at("current").as_bool() ? "*" : "") + "[" + names +
                  "]");
  }
  return out;
}

class Aliases : public e2e::ServiceSuite<Aliases> {
 public:
  // Small limits keep the tests short: with one version kept, a few deploys are enough to cause
  // pruning, and the fourth alias of an artifact is the first one refused.
  static ServiceOptions options() {
    ServiceOptions o;
    o.env["VERSIONS_KEPT"] = "1";
    o.env["MAX_ALIASES_PER_ARTIFACT"] = "3";
    return o;
  }

 protected:
  // The tests of this suite share one service, so each call signs in under a new name from the
  // counter. That keeps one test's artifacts out of another user's listings and limits.
  static Client user() {
    static std::atomic<int> n{0};
    Client c = svc().client();
    svc().signIn(c, "aliaser" + std::to_string(n++));
    return c;
  }
  // The label picks what is served: the id alone for the current version, the id with "--v1" for a
  // version, or an alias name, "--" and the id. The client is not signed in.
  static Client host(const std::string& label) { return svc().client(label + "." + svc().baseDomain()); }
  // A new artifact deployed once with `files`: its id.
  static std::string made(Client& c, const std::map<std::string, std::string>& files) {
    // The first deploy, which creates the artifact, answers 201. Later deploys to the same id
    // answer 200.
    auto r = deploy(c, "/api/deploy?name=a", files);
    EXPECT_EQ(r.status, 201) << r.body;
    return idOf(r);
  }
};

TEST_F(Aliases, NamesFollowTheRules) {
  Client c = user();
  const std::string id = made(c, {{"index.html", "one"}});
  struct Case {
    std::string name;
    std::string fault;  // "" when the name is taken
  };
  // The host label is the name, two dashes and the id. With a 36-character UUID that makes 25 + 2
  // + 36 = 63, the most a DNS label can hold, so 25 letters pass and 26 do not. "v1x" passes
  // because only v followed by nothing but digits could be mistaken for a version.
  const Case cases[] = {
      {"pr-42", ""},
      {std::string(25, 'z'), ""},
      {"v1x", ""},
      {std::string(26, 'z'), "longer than 25 characters"},
      {"v12", "v followed by digits names a version"},
      {"Main", "only a-z, 0-9 and - may be used"},
      {"pr_1", "only a-z, 0-9 and - may be used"},
      {"-pr", "must start and end with a letter or digit"},
      {"pr-", "must start and end with a letter or digit"},
      {"pr--1", "must not contain --"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = putAlias(c, id, tc.name, R"({"version":1})");
    if (tc.fault.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(host(tc.name + "--" + id).get("/").body, "one");
      // Must succeed before the next case, since the last check of the test expects version 1 to
      // carry no alias.
      ASSERT_EQ(c.del("/api/artifacts/" + id + "/aliases/" + tc.name).status, 200);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, errorBody("invalid alias: " + tc.fault));
      // A deploy's ?alias= follows the same rules, before the body counts.
      auto d = deploy(c, "/api/artifacts/" + id + "/deploy?alias=" + tc.name, {{"index.html", "x"}});
      EXPECT_EQ(d.body, errorBody("invalid alias: " + tc.fault));
    }
  }
  // Still only version 1: none of the deploys refused for their alias left a version behind.
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"1*[]"}));
}

TEST_F(Aliases, AnAliasHostServesItsVersionAsTheVersionHostDoes) {
  Client c = user();
  const std::string id = made(c, {{"index.html", "one"}, {"a.txt", "a1"}});
  // Makes version 2 current, so an alias on version 1 can be told apart from the artifact's own
  // host.
  ASSERT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy", {{"index.html", "two"}, {"a.txt", "a2"}}).status, 200);
  auto set = putAlias(c, id, "stable", R"({"version":1,"expires_in_days":7})");
  ASSERT_EQ(set.status, 200) << set.body;
  const json::value alias = parse(set).at("alias");
  EXPECT_EQ(alias.at("name"), "stable");
  EXPECT_EQ(alias.at("version"), 1);
  EXPECT_EQ(text(alias.at("url")), "http://stable--" + id + "." + svc().baseDomain());
  EXPECT_TRUE(alias.at("expires_at").is_string());
  // The equality holds only when both times are derived from the same instant, not from two clock
  // readings. PostgreSQL prints true as "t".
  EXPECT_EQ(svc().sql().value("SELECT expires_at - created_at = interval '7 days' FROM artifact_aliases"
                              " WHERE artifact_id = $1", {id}), "t");

  // Site mode with a fallback: the alias host answers what v1's host does, path by path.
  ASSERT_EQ(c.request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}},
                      R"({"site":true,"spa":true})").status, 200);
  // "/deep/route" matches no deployed file and so exercises the fallback. The expected answers are
  // read from the version's host, so this loop checks that the two agree, not what they say.
  for (const std::string path : {"/", "/a.txt", "/deep/route", "/index.html"}) {
    SCOPED_TRACE(path);
    const auto byAlias = host("stable--" + id).get(path);
    const auto byVersion = host(id + "--v1").get(path);
    EXPECT_EQ(byAlias.status, byVersion.status);
    EXPECT_EQ(byAlias.body, byVersion.body);
    EXPECT_EQ(byAlias.header("content-type"), byVersion.header("content-type"));
  }
  // Two hosts failing in the same way would also agree, so this fixes the actual content.
  EXPECT_EQ(host("stable--" + id).get("/").body, "one");
  // A password guards the alias host as it does the version's.
  ASSERT_EQ(c.request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}},
                      R"({"password":"hunter22"})").status, 200);
  EXPECT_EQ(host("stable--" + id).get("/a.txt").status, host(id + "--v1").get("/a.txt").status);
  // Equal statuses would also hold if neither host asked for the password. This shows that the
  // file is really withheld.
  EXPECT_NE(host("stable--" + id).get("/a.txt").body, "a1");
  // Removes the password again, as the checks below read file contents without signing in.
  ASSERT_EQ(c.request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}},
                      R"({"password":null,"site":false})").status, 200);

  // Moved: the next request sees it.
  ASSERT_EQ(putAlias(c, id, "stable", R"({"version":2})").status, 200);
  EXPECT_EQ(host("stable--" + id).get("/a.txt").body, "a2");
  // The seven days set at first are gone: a PUT without expires_in_days clears the expiry rather
  // than keeping the old one.
  EXPECT_TRUE(parse(c.get("/api/artifacts/" + id + "/aliases")).at("aliases").at(0).at("expires_at").is_null());

  // An unknown alias, a version never made, a missing artifact: the plain 404.
  const auto plain = host(id + "--v9").get("/");
  EXPECT_EQ(plain.status, 404);
  // The second label is spelled out as a std::string because both elements of the braced list must
  // have the same type for the loop to deduce it.
  for (const std::string& label : {"nope--" + id, std::string("nope--00000000-0000-0000-0000-000000000000")}) {
    const auto r = host(label).get("/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, plain.body);
  }
  EXPECT_EQ(putAlias(c, id, "other", R"({"version":9})").body, errorBody("version not found"));
  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1, a version that exists, so the
  // answer shows that the number is not wrapped.
  EXPECT_EQ(putAlias(c, id, "other", R"({"version":4294967297})").body, errorBody("version not found"));
  // Zero days is an error, not another way to ask for an alias without expiry.
  EXPECT_EQ(putAlias(c, id, "other", R"({"version":1,"expires_in_days":0})").status, 400);

  // The limit counts names: moving one stays within it.
  ASSERT_EQ(putAlias(c, id, "b", R"({"version":1})").status, 200);
  ASSERT_EQ(putAlias(c, id, "c", R"({"version":1})").status, 200);
  // "stable", "b" and "c" already make three, so "d" is the fourth name. Moving "c" just below
  // still works with the limit reached, because it adds no name.
  auto over = putAlias(c, id, "d", R"({"version":1})");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, errorBody("too many aliases (limit 3)"));
  EXPECT_EQ(putAlias(c, id, "c", R"({"version":2})").status, 200);
  std::vector<std::string> names;
  const json::value listed = parse(c.get("/api/artifacts/" + id + "/aliases"));
  for (const auto& a : listed.at("aliases").as_array())
    names.emplace_back(a.at("name").as_string());
  // The list is ordered by name, not by creation: "stable" was made first and comes last. The
  // refused "d" and "other" left nothing behind.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "stable"}));

  // Deleted: gone from its host and from the list.
  EXPECT_EQ(c.del("/api/artifacts/" + id + "/aliases/stable").body, "{\"ok\":\"true\"}\n");
  EXPECT_EQ(host("stable--" + id).get("/").status, 404);
  // A second deletion reports the alias as missing instead of answering ok again.
  EXPECT_EQ(c.del("/api/artifacts/" + id + "/aliases/stable").body, errorBody("alias not found"));
}

TEST_F(Aliases, TokensWorkAndOtherUsersArtifactsAreNotFound) {
  Client c = user();
  const std::string id = made(c, {{"index.html", "one"}});
  auto token = c.postJSON("/api/tokens", R"({"name":"ci"})");
  ASSERT_EQ(token.status, 201) << token.body;
  const e2e::HeaderList bearer = {{"Authorization", "Bearer " + std::string(parse(token).at("secret").as_string())}};
  // This client never signs in, so whatever it may do below rests on the bearer header alone.
  Client bare = svc().client();
  EXPECT_EQ(putAlias(bare, id, "ci", R"({"version":1})", bearer).status, 200);
  EXPECT_EQ(bare.get("/api/artifacts/" + id + "/aliases", bearer).status, 200);
  // "ci" pointed at version 1 until now. The preview makes version 2 and moves the alias there,
  // which the host check below confirms.
  auto previewed = bare.post("/api/artifacts/" + id + "/deploy?preview=1&alias=ci", formOf({{"index.html", "two"}}),
                             {bearer[0], {"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  EXPECT_EQ(previewed.status, 200) << previewed.body;
  EXPECT_EQ(host("ci--" + id).get("/").body, "two");
  EXPECT_EQ(bare.get("/api/usage", bearer).status, 200);
  EXPECT_EQ(bare.del("/api/artifacts/" + id + "/aliases/ci", bearer).status, 200);

  Client other = user();
  const std::string notFound = errorBody("artifact not found");
  const std::string base = "/api/artifacts/" + id;
  // Each call must get the same "artifact not found", even where the owner would hear something
  // more telling: "ci" is already deleted, and version 1 is current, which its owner is refused
  // with 409. Otherwise the answers would reveal that the artifact exists.
  const std::vector<HttpResponse> answers = {
      other.get(base + "/aliases"),
      putAlias(other, id, "mine", R"({"version":1})"),
      other.del(base + "/aliases/ci"),
      other.del(base + "/versions/1"),
      deploy(other, base + "/deploy?alias=mine", {{"index.html", "x"}}),
      deploy(other, base + "/deploy?preview=1&alias=mine", {{"index.html", "x"}}),
      other.post(base + "/versions/1/restore?alias=mine", ""),
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index tells which of the calls above failed, counted from 0.
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 404);
    EXPECT_EQ(answers[i].body, notFound);
  }
  // The owner's "ci" was deleted above, so a count of 0 shows that no "mine" was created by the
  // other user's calls.
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM artifact_aliases WHERE artifact_id = $1", {id}), "0");
  // Neither the owner's preview nor the other user's deploys changed what the artifact's own host
  // serves.
  EXPECT_EQ(host(id).get("/").body, "one");
}

TEST_F(Aliases, APreviewWithAnAliasLeavesTheCurrentVersionAlone) {
  Client c = user();
  const std::string id = made(c, {{"index.html", "main"}});
  auto pr = deploy(c, "/api/artifacts/" + id + "/deploy?preview=1&alias=pr-42&alias_expires_in_days=3",
                   {{"index.html", "pr"}});
  ASSERT_EQ(pr.status, 200) << pr.body;
  const json::value d = parse(pr).at("deploy");
  // A preview takes the next number from the same sequence as any deploy, so the current version
  // need not have the highest number.
  EXPECT_EQ(d.at("version"), 2);
  EXPECT_EQ(d.at("unchanged"), false);
  EXPECT_EQ(text(d.at("version_url")), "http://" + id + "--v2." + svc().baseDomain());
  EXPECT_EQ(d.at("alias").at("name"), "pr-42");
  EXPECT_EQ(d.at("alias").at("version"), 2);
  EXPECT_EQ(text(d.at("alias").at("url")), "http://pr-42--" + id + "." + svc().baseDomain());
  EXPECT_TRUE(d.at("alias").at("expires_at").is_string());
  // The same artifact on two hosts: its own still serves version 1, the alias host serves the
  // preview.
  EXPECT_EQ(host(id).get("/").body, "main");
  EXPECT_EQ(host("pr-42--" + id).get("/").body, "pr");
  // The next push moves it; the version it left is pinned no more.
  auto next = deploy(c, "/api/artifacts/" + id + "/deploy?preview=1&alias=pr-42", {{"index.html", "pr2"}});
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(host("pr-42--" + id).get("/").body, "pr2");
  EXPECT_EQ(host(id).get("/").body, "main");
  // Pinned versions do not count against VERSIONS_KEPT=1: the one it left is the version kept.
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"3[pr-42]", "2[]", "1*[]"}));
  // Without an alias the answer says so.
  auto plain = deploy(c, "/api/artifacts/" + id + "/deploy", {{"index.html", "main2"}});
  EXPECT_TRUE(parse(plain).at("deploy").at("alias").is_null());
  EXPECT_EQ(text(parse(plain).at("deploy").at("version_url")), "http://" + id + "--v4." + svc().baseDomain());
  // An expiry without an alias to apply it to is refused, not ignored.
  EXPECT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy?alias_expires_in_days=3", {{"index.html", "x"}}).status, 400);
}

TEST_F(Aliases, AliasedVersionsOutliveVersionsKept) {
  Client c = user();
  const std::string id = made(c, {{"index.html", "v1"}});
  ASSERT_EQ(putAlias(c, id, "keep", R"({"version":1})").status, 200);
  // The deploy of v3 keeps 2 as the one earlier version. The deploy of v4 keeps 3 in its place and
  // prunes 2, while 1 stays because "keep" points at it.
  for (int n = 2; n <= 4; ++n)
    ASSERT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy", {{"index.html", "v" + std::to_string(n)}}).status, 200);
  // VERSIONS_KEPT=1: one version before the current one, and the pinned one beside it.
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"4*[]", "3[]", "1[keep]"}));
  EXPECT_EQ(host("keep--" + id).get("/").body, "v1");
  EXPECT_EQ(host(id + "--v1").get("/").body, "v1");
  // Deleting the alias unpins it: the next deploy prunes it like any other.
  ASSERT_EQ(c.del("/api/artifacts/" + id + "/aliases/keep").status, 200);
  // Deleting the alias removes no version by itself: version 1 is only made prunable and waits for
  // the next deploy.
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"4*[]", "3[]", "1[]"}));
  ASSERT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy", {{"index.html", "v5"}}).status, 200);
  // Version 4, just replaced, takes the single kept place, so 3 and 1 go in the same deploy.
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"5*[]", "4[]"}));
  EXPECT_EQ(host(id + "--v1").get("/").status, 404);
  // Pruning must remove the version's directory as well as its row, or the disk would fill with
  // files that no listing shows.
  EXPECT_FALSE(fs::exists(fs::path(svc().dataDir()) / "versions" / id / "1"));
}

TEST_F(Aliases, ADeployThatChangesNothingMakesNoVersion) {
  Client c = user();
  const std::map<std::string, std::string> set = {{"index.html", "same"}, {"a.css", "a{}"}};
  const std::string id = made(c, set);
  ASSERT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy", {{"index.html", "other"}}).status, 200);
  // A restore does not move the current mark back. It makes version 3 from version 1's files, and
  // version 1 is then pruned, leaving 2 as the one kept.
  ASSERT_EQ(c.post("/api/artifacts/" + id + "/versions/1/restore", "").status, 200);
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"3*[]", "2[]"}));
  // Read as text so that the comparison below covers the full precision of the timestamp.
  const auto before = svc().sql().value("SELECT updated_at::text FROM artifacts WHERE id = $1", {id});

  // Version 3 holds exactly these files, so the deploy answers with version 3 itself. The alias is
  // applied all the same: "unchanged" speaks of the files, not of the aliases.
  auto again = deploy(c, "/api/artifacts/" + id + "/deploy?alias=main", set);
  ASSERT_EQ(again.status, 200) << again.body;
  const json::value d = parse(again).at("deploy");
  EXPECT_EQ(d.at("version"), 3);
  EXPECT_EQ(d.at("unchanged"), true);
  EXPECT_EQ(d.at("files"), 2);
  EXPECT_EQ(d.at("uploaded"), 0);
  EXPECT_EQ(d.at("alias").at("version"), 3);
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"3*[main]", "2[]"}));
  EXPECT_EQ(svc().sql().value("SELECT updated_at::text FROM artifacts WHERE id = $1", {id}), before);
  EXPECT_EQ(e2e::stagedFiles(svc().dataDir()), std::vector<std::string>{}) << "the files sent are not kept";
  EXPECT_EQ(host("main--" + id).get("/").body, "same");

  // A preview of the current set points its alias at the current version.
  auto preview = deploy(c, "/api/artifacts/" + id + "/deploy?preview=1&alias=pr-1", set);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(parse(preview).at("deploy").at("unchanged"), true);
  EXPECT_EQ(parse(preview).at("deploy").at("version"), 3);
  // Restoring a version whose set is the current one's changes nothing either.
  ASSERT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy", {{"index.html", "four"}}).status, 200);
  // Version 3 is pinned by two aliases and takes no kept place, so 2 still fills the single one.
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"4*[]", "3[main,pr-1]", "2[]"}));
  auto restored = c.post("/api/artifacts/" + id + "/versions/3/restore?alias=back", "");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Version 4 is current with other files, so this restore does change something and makes version
  // 5 from version 3.
  EXPECT_EQ(parse(restored).at("deploy").at("unchanged"), false);
  EXPECT_EQ(deployedVersion(restored), 5);
  // Restoring a version whose set is the current one's changes nothing; its alias still points.
  for (const std::string n : {"3", "5"}) {
    SCOPED_TRACE(n);
    auto same = c.post("/api/artifacts/" + id + "/versions/" + n + "/restore?alias=back", "");
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(parse(same).at("deploy").at("unchanged"), true);
    EXPECT_EQ(deployedVersion(same), 5);
  }
  // Version 4 now fills the kept place and 2 has been pruned. The two restores that changed
  // nothing added no version 6.
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"5*[back]", "4[]", "3[main,pr-1]"}));
  // The specified upload routes keep their ways: an upload of the same bytes changes the file in place.
  auto upload = c.post("/api/artifacts/" + id + "/files?path=index.html", "four", {{"Content-Type", "text/html"}});
  EXPECT_EQ(upload.status, 200) << upload.body;
}

TEST_F(Aliases, DeletingAKeptVersion) {
  Client c = user();
  const std::string id = made(c, {{"index.html", "v1"}});
  ASSERT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy?preview=1&alias=b", {{"index.html", "v2"}}).status, 200);
  ASSERT_EQ(putAlias(c, id, "a", R"({"version":2})").status, 200);
  // A preview without an alias leaves version 3 unpinned and not current, which makes it the only
  // one of the three that can be deleted.
  ASSERT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy?preview=1", {{"index.html", "v3"}}).status, 200);
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"3[]", "2[a,b]", "1*[]"}));
  const std::string base = "/api/artifacts/" + id + "/versions/";
  auto current = c.del(base + "1");
  EXPECT_EQ(current.status, 409);
  EXPECT_EQ(current.body, errorBody("cannot delete the current version"));
  auto aliased = c.del(base + "2");
  EXPECT_EQ(aliased.status, 409);
  // The message lists every alias that blocks the deletion, in name order although "b" was set
  // before "a".
  EXPECT_EQ(aliased.body, errorBody("version has aliases: a, b"));
  EXPECT_EQ(c.del(base + "9").body, errorBody("version not found"));
  // A version that is not a number gets the same answer as one that does not exist.
  EXPECT_EQ(c.del(base + "x").body, errorBody("version not found"));
  EXPECT_EQ(c.del(base + "3").body, "{\"ok\":\"true\"}\n");
  EXPECT_EQ(host(id + "--v3").get("/").status, 404);
  EXPECT_FALSE(fs::exists(fs::path(svc().dataDir()) / "versions" / id / "3"));
  EXPECT_EQ(c.del(base + "3").body, errorBody("version not found"));
  EXPECT_EQ(versions(c, id), (std::vector<std::string>{"2[a,b]", "1*[]"}));
}

// Past the history limit a deploy prunes the user's oldest unpinned kept
// version first, whichever artifact it belongs to; when the pinned ones
// alone pass it, the deploy is refused and nothing changes.
TEST(AliasHistory, TheLimitPrunesTheOldestUnpinnedAcrossArtifactsThenRefuses) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  // Far above the number of versions made here, so that pruning in this test comes from the byte
  // limit alone.
  o.env["VERSIONS_KEPT"] = "10";
  o.env["HISTORY_BYTES_PER_USER"] = "250";
  Service svc(o);
  Client c = svc.client();
  svc.signIn(c, "historian");
  auto host = [&](const std::string& label) { return svc.client(label + "." + svc.baseDomain()); };
  // One letter repeated 100 times: different letters are different contents, the same letter is
  // the same content. Sizes therefore move in steps of 100, and the limit of 250 holds two such
  // files but not three.
  const auto body = [](char ch) { return std::string(100, ch); };
  auto a1 = deploy(c, "/api/deploy?name=a", {{"index.html", body('a')}, {"shared.txt", body('s')}});
  const std::string a = idOf(a1);
  ASSERT_EQ(deploy(c, "/api/artifacts/" + a + "/deploy", {{"index.html", body('b')}, {"shared.txt", body('s')}}).status, 200);
  const std::string b = idOf(deploy(c, "/api/deploy?name=b", {{"index.html", body('c')}}));
  ASSERT_EQ(deploy(c, "/api/artifacts/" + b + "/deploy", {{"index.html", body('d')}}).status, 200);
  // A1's index and B1's: what the current versions share (shared.txt) does not count.
  auto usage = parse(c.get("/api/usage"));
  // 'a' from A1 and 'c' from B1 make 200. The current versions, A2 with 'b' and 's' and B2 with
  // 'd', make the 300 of current_bytes.
  EXPECT_EQ(usage.at("history_bytes"), 200);
  EXPECT_EQ(usage.at("history_limit_bytes"), 250);
  EXPECT_EQ(usage.at("versions"), 2);
  EXPECT_EQ(usage.at("aliases"), 0);
  EXPECT_EQ(usage.at("current_bytes"), 300);

  // Replacing A2 adds its 'b' to the history: 200 + 100 = 300, over 250. A1 is the oldest unpinned
  // version, and dropping it brings the total back to 200, so B1 may stay.
  ASSERT_EQ(deploy(c, "/api/artifacts/" + a + "/deploy", {{"index.html", body('e')}, {"shared.txt", body('s')}}).status, 200);
  EXPECT_EQ(versions(c, a), (std::vector<std::string>{"3*[]", "2[]"}));
  EXPECT_EQ(versions(c, b), (std::vector<std::string>{"2*[]", "1[]"}));
  EXPECT_EQ(host(a + "--v1").get("/").status, 404);

  // Pinned: A2 and B1. B2, older than the version B3 keeps, goes next.
  ASSERT_EQ(putAlias(c, a, "two", R"({"version":2})").status, 200);
  ASSERT_EQ(putAlias(c, b, "one", R"({"version":1})").status, 200);
  // Replacing B2 adds 'd' to the pinned 'b' and 'c', 300 again. B2 is the only version free to go,
  // so it is pruned at the moment it stops being current.
  ASSERT_EQ(deploy(c, "/api/artifacts/" + b + "/deploy", {{"index.html", body('f')}}).status, 200);
  EXPECT_EQ(versions(c, b), (std::vector<std::string>{"3*[]", "1[one]"}));
  EXPECT_FALSE(fs::exists(fs::path(svc.dataDir()) / "versions" / b / "2"));
  // ...and A3, the version A's next deploy replaces, after it.
  ASSERT_EQ(deploy(c, "/api/artifacts/" + a + "/deploy", {{"index.html", body('g')}, {"shared.txt", body('s')}}).status, 200);
  EXPECT_EQ(versions(c, a), (std::vector<std::string>{"4*[]", "2[two]"}));

  // Pinned versions alone pass it: refused, and nothing changes.
  const auto before = svc.sql().exec(
      "SELECT artifact_id::text, version::text FROM artifact_versions ORDER BY 1, 2");
  // The preview would not become current, so its own 'h' counts as history: 'b' and 'c', both
  // pinned, plus 'h' make the 300 B of the message. Its alias would pin it too, leaving nothing to
  // prune.
  auto refused = deploy(c, "/api/artifacts/" + a + "/deploy?preview=1&alias=pr-9", {{"index.html", body('h')}});
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, errorBody("version history full: 300 B of 250 B kept; delete aliases or old versions"));
  EXPECT_EQ(svc.sql().exec("SELECT artifact_id::text, version::text FROM artifact_versions ORDER BY 1, 2"), before);
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM artifact_aliases WHERE name = 'pr-9'"), "0");
  EXPECT_EQ(host(a).get("/").body, body('g'));
  // Deleting an alias makes room.
  ASSERT_EQ(c.del("/api/artifacts/" + b + "/aliases/one").status, 200);
  // With "one" gone B1 can be pruned, so the same deploy now fits: 'b' from A2 and 'h' from the
  // preview make 200.
  auto fits = deploy(c, "/api/artifacts/" + a + "/deploy?preview=1&alias=pr-9", {{"index.html", body('h')}});
  ASSERT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(versions(c, b), (std::vector<std::string>{"3*[]"}));
  EXPECT_EQ(parse(c.get("/api/usage")).at("history_bytes"), 200);
}

// An expired alias answers 410 on its host until a sweep deletes it; two
// instances sweeping at once delete each expired alias once.
TEST(AliasExpiry, ExpiredAliasesAnswerGoneThenTwoInstancesSweepEachOnce) {
  E2E_REQUIRE_ENV();
  e2e::TestDatabase db;
  ServiceOptions o;
  o.databaseURL = db.url();
  o.env["INSTANCE_LEASE_SECONDS"] = "3";
  o.env["LOG_EVENTS"] = "on";
  Service one(o);
  ServiceOptions o2 = o;
  // Both instances use one database and one data directory, so a version deployed through the
  // first can be served by the second.
  o2.env["DATA_DIR"] = one.dataDir();
  Service two(o2);
  Client c = one.client();
  one.signIn(c, "expirer");
  const std::string id = idOf(deploy(c, "/api/deploy?name=e", {{"index.html", "live"}}));
  // The names share the prefix that the LIKE 'e%' queries below select. "lasting" must not start
  // with it.
  const std::vector<std::string> names = {"e1", "e2", "e3", "e4", "e5", "e6"};
  for (const auto& n : names) ASSERT_EQ(putAlias(c, id, n, R"({"version":1,"expires_in_days":1})").status, 200);
  ASSERT_EQ(putAlias(c, id, "lasting", R"({"version":1})").status, 200);
  // A move made through one instance is what the other serves on its next request.
  Client lasting = two.client("lasting--" + id + "." + two.baseDomain());
  EXPECT_EQ(lasting.get("/").body, "live");
  ASSERT_EQ(deploy(c, "/api/artifacts/" + id + "/deploy?preview=1&alias=lasting", {{"index.html", "next"}}).status, 200);
  EXPECT_EQ(lasting.get("/").body, "next");
  ASSERT_EQ(putAlias(c, id, "lasting", R"({"version":1})").status, 200);
  EXPECT_EQ(lasting.get("/").body, "live");

  // Held by a transaction of the test's, the expired rows stay until it ends.
  e2e::Sql holder(db.url());
  holder.exec("BEGIN");
  holder.exec("UPDATE artifact_aliases SET expires_at = now() - interval '1 second' WHERE name LIKE 'e%'");
  // The new expiry must be committed before the services can see it. The row locks taken next then
  // block deletion of the rows, while plain reads go on, so the 410 can be checked without a sweep
  // removing the aliases.
  holder.exec("COMMIT");
  holder.exec("BEGIN");
  holder.exec("SELECT name FROM artifact_aliases WHERE name LIKE 'e%' FOR UPDATE");
  for (Service* s : {&one, &two}) {
    const auto gone = s->client("e1--" + id + "." + s->baseDomain()).get("/");
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.body, "this alias has expired\n");
    EXPECT_EQ(s->client("lasting--" + id + "." + s->baseDomain()).get("/").body, "live");
  }
  // Releases the row locks. From here on the sweeps of both instances can compete for the same six
  // rows.
  holder.exec("COMMIT");

  // A sweep runs in its own time, so the test polls. The deadline turns a sweep that never happens
  // into a failure instead of a hang.
  const auto deadline = Clock::now() + 30s;
  while (one.sql().value("SELECT count(*) FROM artifact_aliases WHERE name LIKE 'e%'") != "0") {
    ASSERT_LT(Clock::now(), deadline) << "the expired aliases were not swept";
    std::this_thread::sleep_for(50ms);
  }
  // With the row gone, the name is simply unknown: 410 has become 404.
  EXPECT_EQ(one.client("e1--" + id + "." + one.baseDomain()).get("/").status, 404);
  EXPECT_EQ(one.sql().value("SELECT count(*) FROM artifact_aliases"), "1");
  // Each sweep logs what it deleted: every name once, over both instances.
  std::multiset<std::string> swept;
  // The searched text is 15 characters long, so the substring starts right after it and leaves the
  // alias name, "--" and the id.
  for (Service* s : {&one, &two})
    for (const auto& line : s->messages())
      if (auto at = line.find("alias expired: "); at != std::string::npos) swept.insert(line.substr(at + 15));
  std::multiset<std::string> want;
  for (const auto& n : names) want.insert(n + "--" + id);
  EXPECT_EQ(swept, want);
}

}  // namespace

// Aliases through the command against the running service: deploys with
// --alias (a branch name folded into one) and --preview, the URLs every
// output names, alias list|set|rm, and the CI kit's preview jobs: the
// GitHub action with an alias, the GitLab preview job and its stop job.
#include <atomic>

#include "ci_kit.h"
#include "harness.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using cli_e2e::Home;
using cli_e2e::Result;
using cli_e2e::run;

// Throws when the key is missing or its value is not a string, null included, so a wrong shape
// fails the test instead of comparing as empty.
std::string str(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

// Each test gets a new user, token and home, so a query by owner or a list of aliases sees nothing
// of the other tests' artifacts.
class Aliases : public e2e::ServiceSuite<Aliases> {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    // A skip in the base SetUp returns from that function only. Without this check the lines below
    // would go on to use a service that the skipped test may not have.
    if (IsSkipped()) return;
    static std::atomic<int> n{0};
    std::tie(user_, token_) = cli_e2e::userWithToken(svc(), "alias" + std::to_string(++n));
  }
  // URL and token go in through the environment, so no test here needs to log in first or has a
  // credentials file.
  Result command(const std::vector<std::string>& args) { return run(home_, args, cli_e2e::withToken(svc(), token_)); }
  Result deploy(const fs::path& dir, std::vector<std::string> extra) {
    std::vector<std::string> args{"deploy", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return command(args);
  }
  // Returns the folder above public/. The command's own deploys are given site / "public", while
  // the CI jobs get the folder itself as their checkout. The counter makes each call a new folder:
  // site1, site2 and so on.
  fs::path folder(const std::string& page) {
    const fs::path dir = home_.folder("site" + std::to_string(++folders_));
    home_.write(dir / "public/index.html", page);
    return dir;
  }
  static std::string host(const std::string& label) { return label + "." + svc().baseDomain(); }
  static std::string url(const std::string& label) { return "http://" + host(label); }
  // The label picks what is served: "<id>" is the artifact's current version, "<id>--v2" a fixed
  // version and "<alias>--<id>" whatever the alias points to.
  static e2e::HttpResponse fetch(const std::string& label) { return svc().client(host(label)).get("/index.html"); }
  // Asks the API directly, so that what the command did is not checked with the command itself. On
  // a failed request the failure is recorded and an empty array returned, which lets callers go on
  // to use as_array().
  json::value aliasesOf(const std::string& id) {
    auto r = svc().client().request("GET", "/api/artifacts/" + id + "/aliases", {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).at("aliases") : json::array{};
  }

  Home home_;
  e2e::TestUser user_;
  std::string token_;
  int folders_ = 0;
};

TEST_F(Aliases, DeployWithAnAliasNamesItsURLs) {
  const fs::path site = folder("one");
  // The fold lowers the letters and turns '/' and '_' into '-', so Feature/Login_Page becomes
  // feature-login-page in the host name and in the JSON.
  auto first = deploy(site / "public", {"--name", "docs", "--alias", "Feature/Login_Page", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json::value a = json::parse(first.out);
  const std::string id = str(a.at("artifact"), "id");
  EXPECT_EQ(str(a, "url"), url(id));
  EXPECT_EQ(str(a, "version_url"), url(id + "--v1"));
  EXPECT_EQ(str(a, "alias_url"), url("feature-login-page--" + id));
  EXPECT_EQ(str(a.at("deploy").at("alias"), "name"), "feature-login-page");
  EXPECT_EQ(fetch("feature-login-page--" + id).body, "one");

  // A preview: the artifact keeps version 1, the alias shows version 2, and
  // the plain line is the alias's URL.
  home_.write(site / "public/index.html", "two");
  // Without --json the last line of the output is the one URL a script would take, here the
  // alias's. The version's URL is still reported, but on standard error.
  auto preview = deploy(site / "public",
                        {"--name", "docs", "--alias", "pr-42", "--preview", "--alias-expires-in-days", "3"});
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.lastLine(), url("pr-42--" + id));
  EXPECT_NE(preview.err.find(url(id + "--v2")), std::string::npos) << preview.err;
  EXPECT_EQ(fetch("pr-42--" + id).body, "two");
  EXPECT_EQ(fetch(id).body, "one");
  EXPECT_EQ(fetch(id + "--v2").body, "two");
  // The artifact has two aliases by now, so the right one is found by name and no order is
  // assumed. The flag also stays false when pr-42 is missing altogether.
  bool expires = false;
  const json::value aliases = aliasesOf(id);
  for (const auto& al : aliases.as_array())
    if (al.at("name") == "pr-42") expires = al.at("expires_at").is_string();
  EXPECT_TRUE(expires);

  // The next ordinary deploy, from the same folder, makes the new set current.
  home_.write(site / "public/index.html", "three");
  // Neither a name nor an id is passed, yet the page at the same id must change: the command has
  // to find the artifact of the earlier deploys from this folder by itself.
  auto next = deploy(site / "public", {"--json"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(fetch(id).body, "three");
  // The key is present even without an alias, with null as its value, so readers of the JSON need
  // not test for it.
  EXPECT_TRUE(json::parse(next.out).at("alias_url").is_null());
}

TEST_F(Aliases, ListSetAndRemove) {
  const fs::path site = folder("v1");
  auto first = deploy(site / "public", {"--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id = str(json::parse(first.out).at("artifact"), "id");
  // A second version is needed so that the alias can first point to 1 and then be moved to 2.
  home_.write(site / "public/index.html", "v2");
  ASSERT_EQ(deploy(site / "public", {}).status, 0);

  auto none = command({"alias", "list", id});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");

  // The name is one argument with a space in it, which the fold turns into stable-release.
  auto set = command({"alias", "set", id, "Stable Release", "1"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, url("stable-release--" + id) + "\n");
  EXPECT_EQ(fetch("stable-release--" + id).body, "v1");
  // Setting an existing name moves it. The same URL then serves version 2, and the list further
  // down still has one entry, not two.
  auto moved = command({"alias", "set", id, "stable-release", "2", "--expires-in-days", "7", "--json"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(json::parse(moved.out).at("alias").at("version").as_int64(), 2);
  EXPECT_EQ(fetch("stable-release--" + id).body, "v2");

  auto list = command({"alias", "list", id});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("stable-release"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(url("stable-release--" + id)), std::string::npos) << list.out;
  auto listed = command({"alias", "list", id, "--json"});
  EXPECT_EQ(json::parse(listed.out).at("aliases").as_array().size(), 1u);

  // The service's refusals, with its message.
  auto unknown = command({"alias", "set", id, "x", "9"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("version not found"), std::string::npos) << unknown.err;
  // The fold leaves v12 unchanged, so the name reaches the service, which refuses it.
  auto versionHost = command({"alias", "set", id, "v12", "1"});
  EXPECT_EQ(versionHost.status, 1);
  EXPECT_NE(versionHost.err.find("invalid alias"), std::string::npos) << versionHost.err;

  auto rm = command({"alias", "rm", id, "Stable Release"});  // folded as for set
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(aliasesOf(id).as_array().size(), 0u);
  auto again = command({"alias", "rm", id, "stable-release", "--json"});
  EXPECT_EQ(again.status, 1);
  // With --json a failure is also printed to standard output as JSON, and "exit" repeats the
  // process status. Parsed values are compared, so spacing and the order of the keys do not
  // matter.
  EXPECT_EQ(json::parse(again.out), json::parse(R"({"error": "alias not found", "exit": 1})"));
}

TEST_F(Aliases, GithubActionPreviewsUnderAnAlias) {
  // The two runs use different checkouts, so the shared name is what leads both of them to one
  // artifact.
  const ci_kit::Values base{{"url", cli_e2e::serviceURL(svc())}, {"token", token_}, {"name", "action-previews"}};
  auto main = ci_kit::github(home_, folder("main"), base);
  ASSERT_EQ(main.value.at("status").as_int64(), 0) << main.err;
  // The user was created for this test, so the artifact of the first run is the only one it can
  // own.
  const std::string id = *svc().sql().value("SELECT id FROM artifacts WHERE owner_id = $1", {std::to_string(user_.id)});

  auto inputs = base;
  inputs["alias"] = "pr-7";
  inputs["preview"] = "true";
  inputs["alias-expires-in-days"] = "14";
  auto pr = ci_kit::github(home_, folder("pull request"), inputs);
  ASSERT_EQ(pr.value.at("status").as_int64(), 0) << pr.err;
  const auto& out = pr.value.at("outputs");
  // "url" stays the artifact's own address even for a preview, and the alias has an output to
  // itself. The summary, in contrast, links to the alias when there is one.
  EXPECT_EQ(str(out, "url"), url(id));
  EXPECT_EQ(str(out, "alias-url"), url("pr-7--" + id));
  EXPECT_EQ(str(out, "version"), "2");
  EXPECT_EQ(str(pr.value, "summary"),
            "Deployed version 2 of " + id + ": [" + url("pr-7--" + id) + "](" + url("pr-7--" + id) + ")\n");
  EXPECT_EQ(fetch("pr-7--" + id).body, "pull request");
  // The preview became version 2 without being made current, so the plain address still shows the
  // first deploy.
  EXPECT_EQ(fetch(id).body, "main");
}

TEST_F(Aliases, GitlabPreviewJobAndItsStopJob) {
  const ci_kit::Values ci{{"QUORVEL_URL", cli_e2e::serviceURL(svc())},  {"QUORVEL_TOKEN", token_},
                          {"CI_PROJECT_PATH_SLUG", "group-previews"},   {"CI_DEFAULT_BRANCH", "main"},
                          {"CI_COMMIT_REF_NAME", "feature/Search-Box"}, {"CI_COMMIT_REF_SLUG", "feature-search-box"}};
  // A branch pipeline: the alias is the branch name, folded.
  auto branch = ci_kit::gitlab(home_, "quorvel-preview", folder("branch"), ci);
  ASSERT_EQ(branch.value.at("status").as_int64(), 0) << branch.err;
  const json::value& env = branch.value.at("dotenv");
  const std::string id = str(env, "QUORVEL_ARTIFACT_ID");
  EXPECT_EQ(str(env, "QUORVEL_ALIAS"), "feature-search-box");
  EXPECT_EQ(str(env, "QUORVEL_ALIAS_URL"), url("feature-search-box--" + id));
  EXPECT_EQ(str(branch.value.at("environment"), "url"), url("feature-search-box--" + id));
  EXPECT_EQ(str(branch.value.at("environment"), "name"), "review/feature-search-box");
  EXPECT_EQ(fetch("feature-search-box--" + id).body, "branch");

  // A merge request's pipeline: mr-<iid>, on the same artifact.
  auto mrVars = ci;
  // The branch variables remain set next to this one, so the job has to prefer the merge request:
  // the alias is mr-42 and not feature-search-box again.
  mrVars["CI_MERGE_REQUEST_IID"] = "42";
  auto mr = ci_kit::gitlab(home_, "quorvel-preview", folder("merge request"), mrVars);
  ASSERT_EQ(mr.value.at("status").as_int64(), 0) << mr.err;
  EXPECT_EQ(str(mr.value.at("dotenv"), "QUORVEL_ARTIFACT_ID"), id);
  EXPECT_EQ(fetch("mr-42--" + id).body, "merge request");
  // The second job added its alias and left the branch's in place.
  EXPECT_EQ(aliasesOf(id).as_array().size(), 2u);

  // The stop job, with the preview job's dotenv as GitLab passes it on.
  auto stopVars = mrVars;
  for (const auto& [k, v] : mr.value.at("dotenv").as_object()) stopVars[k] = std::string(v.as_string());
  // The folder is empty, so the job must manage with its variables alone: the artifact and the
  // alias come from the dotenv values merged in above.
  auto stop = ci_kit::gitlab(home_, "quorvel-preview-stop", home_.folder("no checkout"), stopVars);
  ASSERT_EQ(stop.value.at("status").as_int64(), 0) << stop.err;
  EXPECT_EQ(stop.value.at("environment").at("action").as_string(), "stop");
  const auto left = aliasesOf(id);
  // Asserted before the element is read, since indexing an empty array would be invalid. Only the
  // merge request's alias may be gone; the branch's preview goes on.
  ASSERT_EQ(left.as_array().size(), 1u);
  EXPECT_EQ(left.as_array()[0].at("name").as_string(), "feature-search-box");
  EXPECT_EQ(fetch("mr-42--" + id).status, 404);
}

}  // namespace

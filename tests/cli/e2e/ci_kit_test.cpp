// The CI kit without aliases: the GitHub action and the GitLab template's
// deploy job, each run twice from fresh checkouts as CI runs them, reach
// the same artifact by its name and report its URL; a refused token fails
// the action with the command's message.
#include <atomic>

#include "ci_kit.h"
#include "harness.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using cli_e2e::Home;

// A missing key throws, so a comparison with "" further down means that the output exists and is
// empty, not that it was left out.
std::string str(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

class CiKit : public e2e::ServiceSuite<CiKit> {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    // When the base SetUp skips the test, the service must not be used, and returning from the
    // base does not end this function.
    if (IsSkipped()) return;
    static std::atomic<int> n{0};
    std::tie(user_, token_) = cli_e2e::userWithToken(svc(), "ci" + std::to_string(++n));
  }
  // A fresh checkout whose public/ holds one page.
  fs::path checkout(const std::string& page) {
    // The counter gives every call a folder of its own, so nothing a run leaves in its checkout
    // can help the next one find the artifact.
    const fs::path dir = home_.folder("checkout" + std::to_string(++checkouts_));
    home_.write(dir / "public/index.html", page);
    return dir;
  }
  std::string artifactURL(const std::string& id) { return "http://" + id + "." + svc().baseDomain(); }
  // Doubles as a check that repeated runs made no second artifact. If there are no rows, the
  // failure is recorded and "" returned, so that rows[0] is never read from an empty result.
  std::string onlyArtifact() {
    auto rows = svc().sql().exec("SELECT id FROM artifacts WHERE owner_id = $1", {std::to_string(user_.id)});
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? "" : rows[0][0].value_or("");
  }
  // Fetches through the artifact's own host name, so it sees the current version as a visitor
  // would.
  static std::string page(const std::string& id) {
    return svc().client(id + "." + svc().baseDomain()).get("/index.html").body;
  }

  Home home_;
  e2e::TestUser user_;
  std::string token_;
  int checkouts_ = 0;
};

TEST_F(CiKit, GithubActionDeploysByNameAndReportsTheURL) {
  const ci_kit::Values inputs{{"url", cli_e2e::serviceURL(svc())}, {"token", token_}, {"name", "action-site"}};
  auto first = ci_kit::github(home_, checkout("one"), inputs);
  ASSERT_EQ(first.status, 0) << first.err;
  // There are two statuses: first.status tells whether the runner itself worked and printed JSON,
  // and the "status" in that JSON tells how the job's steps ended. Reading the second makes sense
  // only once the first is 0.
  ASSERT_EQ(first.value.at("status").as_int64(), 0) << first.err;
  const std::string id = onlyArtifact();
  EXPECT_EQ(str(first.value.at("outputs"), "url"), artifactURL(id));
  EXPECT_EQ(str(first.value.at("outputs"), "alias-url"), "");
  EXPECT_EQ(str(first.value.at("outputs"), "version"), "1");

  // Same inputs from a new folder: the name alone must lead back to the first artifact, which then
  // gets version 2.
  auto second = ci_kit::github(home_, checkout("two"), inputs);
  ASSERT_EQ(second.value.at("status").as_int64(), 0) << second.err;
  EXPECT_EQ(onlyArtifact(), id);
  EXPECT_EQ(str(second.value.at("outputs"), "version"), "2");
  EXPECT_EQ(str(second.value, "summary"),
            "Deployed version 2 of " + id + ": [" + artifactURL(id) + "](" + artifactURL(id) + ")\n");
  EXPECT_EQ(page(id), "two");

  // `artifact` names it outright; `dir` another folder.
  const fs::path other = checkout("ignored");
  home_.write(other / "site/index.html", "by id");
  auto byID = ci_kit::github(
      home_, other, {{"url", cli_e2e::serviceURL(svc())}, {"token", token_}, {"artifact", id}, {"dir", "site"}});
  ASSERT_EQ(byID.value.at("status").as_int64(), 0) << byID.err;
  EXPECT_EQ(str(byID.value.at("outputs"), "version"), "3");
  EXPECT_EQ(page(id), "by id");
}

TEST_F(CiKit, GithubActionFailsWithTheCommandsMessage) {
  auto r = ci_kit::github(
      home_, checkout("x"),
      {{"url", cli_e2e::serviceURL(svc())}, {"token", "qvt_" + std::string(64, '2')}, {"name", "n"}});
  ASSERT_EQ(r.status, 0) << r.err;  // the runner ran; the step failed
  EXPECT_EQ(r.value.at("status").as_int64(), 1);
  EXPECT_NE(r.err.find("::error title=quorvel-deploy::token refused (invalid, expired or revoked)"), std::string::npos)
      << r.err;
  // A failed step still leaves the output readable, but empty, and writes no summary.
  EXPECT_EQ(str(r.value.at("outputs"), "url"), "");
  EXPECT_EQ(str(r.value, "summary"), "");
}

TEST_F(CiKit, GitlabTemplateIsValidAndItsDeployJobRuns) {
  const json::value t = ci_kit::yaml(ci_kit::kGitlabTemplate);
  // If the runner printed no valid JSON, the value is null, and this stops the test before the
  // lookups below.
  ASSERT_TRUE(t.is_object());
  // The preview's environment: its URL from the job's dotenv report, and a
  // stop job for the same environment that the preview names.
  const auto& preview = t.at("quorvel-preview");
  // The file is only parsed here, so the variable is still in its unexpanded form. That the
  // expansion works is for the tests that run the preview job.
  EXPECT_EQ(preview.at("environment").at("url").as_string(), "$QUORVEL_ALIAS_URL");
  // Taken from the template instead of being written out, so an on_stop that names a job the file
  // does not have makes the lookup on the next line throw.
  const std::string stopJob = str(preview.at("environment"), "on_stop");
  const auto& stop = t.at(stopJob);
  EXPECT_EQ(stop.at("environment").at("action").as_string(), "stop");
  EXPECT_EQ(stop.at("environment").at("name"), preview.at("environment").at("name"));
  for (const auto& job : {"quorvel-deploy", "quorvel-preview", stopJob.c_str()}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(t.at(job).at("stage").as_string(), "deploy");
    EXPECT_FALSE(t.at(job).at("script").as_array().empty());
    EXPECT_FALSE(t.at(job).at("rules").as_array().empty());
  }

  const ci_kit::Values ci{{"QUORVEL_URL", cli_e2e::serviceURL(svc())},
                          {"QUORVEL_TOKEN", token_},
                          {"CI_PROJECT_PATH_SLUG", "group-site"},
                          {"CI_COMMIT_BRANCH", "main"},
                          {"CI_DEFAULT_BRANCH", "main"},
                          {"CI_COMMIT_REF_NAME", "main"}};
  // Declared outside the loop because the name is checked after both runs.
  std::string id;
  for (const std::string& page : {std::string("first"), std::string("second")}) {
    SCOPED_TRACE(page);
    auto r = ci_kit::gitlab(home_, "quorvel-deploy", checkout(page), ci);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.value.at("status").as_int64(), 0) << r.err;
    // Called in each round, so the second run fails here if it made an artifact of its own.
    id = onlyArtifact();
    EXPECT_EQ(str(r.value.at("dotenv"), "QUORVEL_DEPLOY_URL"), artifactURL(id));
    EXPECT_EQ(str(r.value.at("environment"), "url"), artifactURL(id));
    EXPECT_EQ(str(r.value.at("environment"), "name"), "production");
    // The loop variable hides the fixture's function of the same name, hence the qualified call.
    EXPECT_EQ(CiKit::page(id), page);
  }
  // The template passes no name through the variables above other than the project's slug, and
  // that is what the artifact must be called.
  EXPECT_EQ(svc().sql().value("SELECT name FROM artifacts WHERE id = $1", {id}), "group-site");
}

}  // namespace

// --name without a folder record or --artifact, as a CI job's fresh
// checkout deploys: the caller's one artifact of that name is replaced
// (made when there is none), several of that name are refused, and other
// users' artifacts of the name are not theirs to take.
#include <boost/json.hpp>

#include <atomic>

#include "command.h"
#include "harness.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using cli_e2e::Home;
using cli_e2e::Result;
using cli_e2e::run;

class DeployByName : public e2e::ServiceSuite<DeployByName> {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    if (IsSkipped()) return;
    static std::atomic<int> n{0};
    std::tie(user_, token_) = cli_e2e::userWithToken(svc(), "byname" + std::to_string(++n));
  }
  // A fresh checkout: a new folder (no record) holding one page.
  fs::path checkout(const std::string& page) {
    const fs::path dir = home_.folder("checkout" + std::to_string(++checkouts_));
    home_.write(dir / "index.html", page);
    return dir;
  }
  Result deploy(const fs::path& dir, std::vector<std::string> extra, const std::string& token = {}) {
    std::vector<std::string> args{"deploy", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(home_, args, cli_e2e::withToken(svc(), token.empty() ? token_ : token));
  }
  std::string artifactsNamed(std::int64_t owner, const std::string& name) {
    return *svc().sql().value("SELECT count(*) FROM artifacts WHERE owner_id = $1 AND name = $2",
                              {std::to_string(owner), name});
  }
  static std::string page(const std::string& id) {
    return svc().client(id + "." + svc().baseDomain()).get("/index.html").body;
  }

  Home home_;
  e2e::TestUser user_;
  std::string token_;
  int checkouts_ = 0;
};

TEST_F(DeployByName, FreshCheckoutsReplaceTheArtifactOfTheName) {
  auto first = deploy(checkout("one"), {"--name", "docs", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id(json::parse(first.out).at("artifact").at("id").as_string());

  auto second = deploy(checkout("two"), {"--name", "docs", "--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  const json::value answer = json::parse(second.out);
  EXPECT_EQ(answer.at("artifact").at("id").as_string(), id);
  EXPECT_EQ(answer.at("deploy").at("version").as_int64(), 2);
  // The URLs at the top level; no alias, so no alias URL.
  EXPECT_EQ(answer.at("url").as_string(), "http://" + id + "." + svc().baseDomain());
  EXPECT_TRUE(answer.at("alias_url").is_null());
  EXPECT_TRUE(answer.as_object().contains("version_url"));
  EXPECT_EQ(artifactsNamed(user_.id, "docs"), "1");
  EXPECT_EQ(page(id), "two");

  // The name as the service keeps it, without surrounding spaces.
  auto spaced = deploy(checkout("three"), {"--name", "  docs "});
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(spaced.out, "http://" + id + "." + svc().baseDomain() + "\n");
  EXPECT_EQ(page(id), "three");

  // A folder whose recorded artifact is gone deploys as one without a
  // record: to the artifact of the name.
  const fs::path old = checkout("old");
  ASSERT_EQ(deploy(old, {"--name", "old-docs"}).status, 0);
  const std::string oldID(json::parse(cli_e2e::readFile(old / ".quorvel")).at("artifact").as_string());
  ASSERT_EQ(svc().client().request("DELETE", "/api/artifacts/" + oldID, {{"Authorization", "Bearer " + token_}}).status,
            200);
  home_.write(old / "index.html", "from the old folder");
  auto gone = deploy(old, {"--name", "docs"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.err.find("artifact " + oldID + " is gone: deploying to " + id), std::string::npos) << gone.err;
  EXPECT_EQ(page(id), "from the old folder");
  EXPECT_EQ(cli_e2e::readFile(old / ".quorvel").find(oldID), std::string::npos);

  // --artifact and the folder's record still decide over the name: that
  // artifact is renamed, as before.
  const fs::path kept = checkout("kept");
  ASSERT_EQ(deploy(kept, {"--name", "other"}).status, 0);
  const std::string otherID(json::parse(cli_e2e::readFile(kept / ".quorvel")).at("artifact").as_string());
  EXPECT_NE(otherID, id);
  home_.write(kept / "index.html", "renamed");
  ASSERT_EQ(deploy(kept, {"--name", "docs-old"}).status, 0);
  EXPECT_EQ(page(otherID), "renamed");
  EXPECT_EQ(artifactsNamed(user_.id, "docs-old"), "1");
  EXPECT_EQ(artifactsNamed(user_.id, "docs"), "1");
}

TEST_F(DeployByName, SeveralOfTheNameAreRefusedOthersUsersAreNotTaken) {
  // Another user's artifact of the name is not found: a new one is made.
  auto [other, otherToken] = cli_e2e::userWithToken(svc(), "byname-other");
  ASSERT_EQ(deploy(checkout("theirs"), {"--name", "site"}, otherToken).status, 0);
  auto mine = deploy(checkout("mine"), {"--name", "site", "--json"});
  ASSERT_EQ(mine.status, 0) << mine.err;
  EXPECT_EQ(artifactsNamed(user_.id, "site"), "1");
  EXPECT_EQ(artifactsNamed(other.id, "site"), "1");

  // Two of mine under one name (a rename made them so).
  const fs::path second = checkout("second");
  ASSERT_EQ(deploy(second, {"--name", "site-2"}).status, 0);
  const std::string secondID(json::parse(cli_e2e::readFile(second / ".quorvel")).at("artifact").as_string());
  auto renamed = svc().client().request("PATCH", "/api/artifacts/" + secondID, {{"Authorization", "Bearer " + token_}},
                                        R"({"name": "site"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;

  const std::string text = "several artifacts are named site: choose one with --artifact ID";
  auto several = deploy(checkout("which"), {"--name", "site"});
  EXPECT_EQ(several.status, 2);
  EXPECT_EQ(several.out, "");
  EXPECT_NE(several.err.find("quorvel-deploy: " + text + "\n"), std::string::npos) << several.err;
  auto asJSON = deploy(checkout("which"), {"--name", "site", "--json"});
  EXPECT_EQ(asJSON.status, 2);
  EXPECT_EQ(json::parse(asJSON.out), json::parse(json::serialize(json::object{{"error", text}, {"exit", 2}})));
  EXPECT_EQ(artifactsNamed(user_.id, "site"), "2");

  // --artifact chooses one of them.
  auto chosen = deploy(checkout("chosen"), {"--name", "site", "--artifact", secondID});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(page(secondID), "chosen");
}

}  // namespace

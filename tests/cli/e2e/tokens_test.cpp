// The command's token against the running service: a login that replaces
// a credentials file revokes the token the file held, a token the service
// does not take is named as such, and with --json every failure is one
// object on standard output.
#include <boost/json.hpp>

#include <atomic>

#include "command.h"
#include "harness.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using cli_e2e::Home;
using cli_e2e::run;

constexpr const char* kRefused = "token refused (invalid, expired or revoked): run quorvel-deploy login";

class Tokens : public e2e::ServiceSuite<Tokens> {
 protected:
  static std::string url() { return cli_e2e::serviceURL(svc()); }
  static std::string newName() {
    static std::atomic<int> n{0};
    return "tok" + std::to_string(++n);
  }
  static cli_e2e::Result login(const Home& home, const e2e::TestUser& u) {
    return run(home, {"login", "--url", url(), "--username", u.username}, {.input = u.password + "\n"});
  }
  static std::string heldToken(const Home& home) {
    return std::string(json::parse(cli_e2e::readFile(home.credentials())).at("token").as_string());
  }
  static int status(const std::string& token) {
    return svc().client().get("/api/me", {{"Authorization", "Bearer " + token}}).status;
  }
  static std::string tokensOf(const e2e::TestUser& u) {
    return *svc().sql().value("SELECT count(*) FROM api_tokens WHERE user_id = $1", {std::to_string(u.id)});
  }
};

TEST_F(Tokens, LoginRevokesTheTokenItReplaces) {
  Home home;
  const auto alice = svc().createUser(newName(), "secret123");
  const auto bob = svc().createUser(newName(), "secret456");

  ASSERT_EQ(login(home, alice).status, 0);
  const std::string first = heldToken(home);
  // The same user again: one token left, the new one.
  auto again = login(home, alice);
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string second = heldToken(home);
  EXPECT_NE(second, first);
  EXPECT_EQ(status(first), 401);
  EXPECT_EQ(status(second), 200);
  EXPECT_EQ(tokensOf(alice), "1");
  EXPECT_EQ(again.err.find("warning"), std::string::npos) << again.err;

  // The file's session has ended since (expired, signed out elsewhere): the
  // new session of the same user revokes the token.
  svc().sql().exec("DELETE FROM sessions WHERE user_id = $1", {std::to_string(alice.id)});
  ASSERT_EQ(login(home, alice).status, 0);
  EXPECT_EQ(status(second), 401);
  EXPECT_EQ(tokensOf(alice), "1");

  // Another user: the earlier user's token goes with their session.
  const std::string third = heldToken(home);
  auto other = login(home, bob);
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(status(third), 401);
  EXPECT_EQ(tokensOf(alice), "0");
  EXPECT_EQ(tokensOf(bob), "1");

  // A held token already revoked in the service's list: nothing to warn of.
  svc().sql().exec("DELETE FROM api_tokens WHERE user_id = $1", {std::to_string(bob.id)});
  auto afterRevoked = login(home, bob);
  ASSERT_EQ(afterRevoked.status, 0) << afterRevoked.err;
  EXPECT_EQ(afterRevoked.err.find("warning"), std::string::npos) << afterRevoked.err;
  EXPECT_EQ(tokensOf(bob), "1");

  // Neither session can revoke it (the earlier user's has ended, the new
  // one is another user's): the login goes on and says so.
  Home other2;
  ASSERT_EQ(login(other2, alice).status, 0);
  const std::string stranded = heldToken(other2);
  svc().sql().exec("DELETE FROM sessions WHERE user_id = $1", {std::to_string(alice.id)});
  auto warned = login(other2, bob);
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.err.find("warning: the earlier token (id "), std::string::npos) << warned.err;
  EXPECT_NE(warned.err.find("could not be revoked (the service still takes it)"), std::string::npos) << warned.err;
  EXPECT_EQ(status(stranded), 200);

  // A failed login leaves the file and its token as they were.
  const std::string kept = heldToken(home);
  auto wrong = run(home, {"login", "--url", url(), "--username", bob.username}, {.input = "wrong\n"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(heldToken(home), kept);
  EXPECT_EQ(status(kept), 200);
}

TEST_F(Tokens, RefusedTokenIsNamedOnEverySubcommand) {
  Home home;
  const auto user = svc().createUser(newName(), "secret123");
  ASSERT_EQ(login(home, user).status, 0);
  const fs::path site = home.folder("site");
  home.write(site / "index.html", "hi");
  ASSERT_EQ(run(home, {"deploy", site.string()}).status, 0);
  const std::string id(json::parse(cli_e2e::readFile(site / ".quorvel")).at("artifact").as_string());

  // Revoked in the service's list: the file still holds it.
  svc().sql().exec("DELETE FROM api_tokens WHERE user_id = $1", {std::to_string(user.id)});
  const std::vector<std::vector<std::string>> cases{
      {"whoami"},       {"list"},
      {"versions", id}, {"deploy", site.string()},  // its record says what the artifact holds: the first request sends
      {"delete", id},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    auto r = run(home, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("quorvel-deploy: ") + kRefused + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("authentication required"), std::string::npos) << r.err;
  }
  // An unknown token from the environment, and a made-up one.
  for (const std::string& token : {"qvt_" + std::string(64, '0'), std::string("not-a-token")}) {
    auto r = run(Home(), {"whoami"}, cli_e2e::withToken(svc(), token));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kRefused), std::string::npos) << r.err;
  }
  // A wrong password at login is not a token's refusal.
  auto wrong = run(Home(), {"login", "--url", url(), "--username", user.username}, {.input = "nope\n"});
  EXPECT_EQ(wrong.err.find("token refused"), std::string::npos) << wrong.err;
}

TEST_F(Tokens, JsonFailuresAreOneObjectOnStandardOutput) {
  Home home;
  const fs::path site = home.folder("site");
  home.write(site / "index.html", "hi");
  const auto bad = cli_e2e::withToken(svc(), "qvt_" + std::string(64, '1'));
  struct Case {
    std::vector<std::string> args;
    cli_e2e::RunOptions options;
    int exit;
    std::string error;  // contained in the object's "error"
  };
  const Case cases[] = {
      {{"deploy", site.string(), "--json"}, bad, 1, kRefused},
      {{"list", "--json"}, bad, 1, kRefused},
      {{"versions", "nosuch", "--json"}, bad, 1, kRefused},
      {{"deploy", (home.path() / "missing").string(), "--json"}, bad, 2, "is not a folder"},
      {{"whoami", "--json"}, {.input = ""}, 2, "not logged in"},
      {{"list", "--json", "--bogus"}, bad, 2, "--bogus"},
      {{"rollback", "x", "0", "--json"}, bad, 2, "N"},
      {{"deploy", site.string(), "--json", "--preview"}, bad, 2, "--alias"},
      {{"deploy", site.string(), "--json", "--alias", "///"}, bad, 2, "no letter or digit"},
      {{"list", "--json"},
       {.input = "",
        .env = {{"QUORVEL_URL", "http://127.0.0.1:" + std::to_string(e2e::freePort())}, {"QUORVEL_TOKEN", "qvt_x"}}},
       1,
       "cannot reach"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = run(home, c.args, c.options);
    EXPECT_EQ(r.status, c.exit) << r.err;
    // Exactly one JSON value: parse refuses anything after it.
    boost::system::error_code ec;
    const json::value v = json::parse(r.out, ec);
    ASSERT_FALSE(ec) << r.out;
    ASSERT_TRUE(v.is_object()) << r.out;
    EXPECT_EQ(v.as_object().size(), 2u) << r.out;
    EXPECT_EQ(v.at("exit").as_int64(), c.exit);
    EXPECT_NE(std::string(v.at("error").as_string()).find(c.error), std::string::npos) << r.out;
    EXPECT_FALSE(r.err.empty());  // the message is on standard error as without --json
  }
}

}  // namespace

// The command's sign-in and artifact management against the running
// service: login through the password and a token, whoami, list, delete,
// logout, the environment in place of the credentials file, exit statuses
// and retries.
#include <sys/stat.h>
#include <boost/json.hpp>

#include <atomic>

#include "command.h"
#include "harness.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using cli_e2e::Home;
using cli_e2e::run;

// The helpers are static because svc() can be called without a fixture object. The tests share the
// service, so each one works with users of its own and a Home of its own instead of cleaning up
// after itself.
class Command : public e2e::ServiceSuite<Command> {
 protected:
  static std::string url() { return cli_e2e::serviceURL(svc()); }
  // The counter is raised before it is used, so the names run cli1, cli2 and so on, and no two
  // calls in one process give the same name.
  static std::string newName() {
    static std::atomic<int> n{0};
    return "cli" + std::to_string(++n);
  }
  static std::pair<e2e::TestUser, std::string> userWithToken() { return cli_e2e::userWithToken(svc(), newName()); }
  static cli_e2e::RunOptions withToken(const std::string& token) { return cli_e2e::withToken(svc(), token); }
  // An artifact of one file, uploaded through the API with the token.
  static std::string upload(const std::string& token, const std::string& name) {
    // Two requests are needed: the POST body is the content of a.txt, and the name is set
    // afterwards by the PATCH. The checks are EXPECT because gtest's ASSERT macros work only in
    // functions that return void. After a refused POST, the lookup of the id throws instead of
    // handing back an empty id.
    auto c = svc().client();
    const e2e::HeaderList auth{{"Authorization", "Bearer " + token}};
    auto r = c.request("POST", "/api/artifacts?path=a.txt", auth, "hello");
    EXPECT_EQ(r.status, 201) << r.body;
    std::string id(json::parse(r.body).at("artifact").at("id").as_string());
    auto named = c.request("PATCH", "/api/artifacts/" + id, auth, json::serialize(json::object{{"name", name}}));
    EXPECT_EQ(named.status, 200) << named.body;
    return id;
  }
};

TEST_F(Command, LoginWhoamiLogout) {
  Home home;
  const auto user = svc().createUser(newName(), "secret123");
  // Not a terminal: the name and the password are read from standard input.
  auto in = run(home, {"login", "--url", url() + "/"}, {.input = user.username + "\nsecret123\n"});
  ASSERT_EQ(in.status, 0) << in.err;

  // The mask keeps just the permission bits, which must be exactly read and write for the owner:
  // the file holds a token in plain JSON. The ASSERT on stat matters, since the mode means nothing
  // if the call failed.
  struct stat st {};
  ASSERT_EQ(::stat(home.credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto saved = json::parse(cli_e2e::readFile(home.credentials()));
  EXPECT_EQ(saved.at("url").as_string(), url());  // without the trailing '/'
  // Copied out now because logout removes the file, and the same token is tried again afterwards
  // to see that the service refuses it.
  const std::string token(saved.at("token").as_string());
  // The account was made with createUser, not userWithToken, so the one token counted here is the
  // one login created.
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM api_tokens WHERE user_id = $1", {std::to_string(user.id)}), "1");
  EXPECT_EQ(svc().client().get("/api/me", {{"Authorization", "Bearer " + token}}).status, 200);

  auto me = run(home, {"whoami"});
  EXPECT_EQ(me.status, 0) << me.err;
  EXPECT_EQ(me.out, user.username + " at " + url() + "\n");

  auto out = run(home, {"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_FALSE(fs::exists(home.credentials()));
  // The token is revoked, not only forgotten.
  EXPECT_EQ(svc().client().get("/api/me", {{"Authorization", "Bearer " + token}}).status, 401);
  // Logout deletes the row, so a token merely marked as revoked would still be counted here.
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM api_tokens WHERE user_id = $1", {std::to_string(user.id)}), "0");

  // Missing credentials end with status 2, like the usage errors below. Status 1 is for requests
  // that were made and failed.
  auto after = run(home, {"whoami"});
  EXPECT_EQ(after.status, 2);
  EXPECT_NE(after.err.find("not logged in"), std::string::npos) << after.err;
}

TEST_F(Command, LoginOnATerminalKeepsThePasswordOffTheScreen) {
  Home home;
  const auto user = svc().createUser(newName(), "pass-on-tty-42");
  // Each reply is typed only once its prompt has appeared, so the order of the pairs must be the
  // order in which the command asks.
  auto r = cli_e2e::runOnTerminal(home, {"login", "--url", url()},
                                  {{"User name: ", user.username}, {"Password: ", "pass-on-tty-42"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("User name: " + user.username), std::string::npos) << r.out;  // the name is echoed
  // A terminal returns output and echo in one stream, so an echoed password would appear in r.out.
  // The password is a string that occurs in neither the prompts nor the user name, which keeps
  // this search from matching anything else.
  EXPECT_EQ(r.out.find("pass-on-tty-42"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(home.credentials()));
}

TEST_F(Command, LoginRefusedWithTheServicesMessage) {
  Home home;
  const auto user = svc().createUser(newName(), "secret123");
  // With --username given, the command asks for the password alone, so the input is one line and
  // not two as in the first test.
  auto r = run(home, {"login", "--url", url(), "--username", user.username}, {.input = "wrong-password\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid username or password"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home.credentials()));

  // Input that ends before a name could be read is a usage error, status 2, not the 1 of a refused
  // password.
  auto eof = run(home, {"login", "--url", url()}, {.input = ""});
  EXPECT_EQ(eof.status, 2) << eof.err;
}

TEST_F(Command, EnvironmentWithoutCredentialsFile) {
  Home home;
  auto [user, token] = userWithToken();
  auto me = run(home, {"whoami"}, withToken(token));
  EXPECT_EQ(me.status, 0) << me.err;
  EXPECT_EQ(me.out, user.username + " at " + url() + "\n");

  // QUORVEL_TOKEN over the file's token, QUORVEL_URL over its URL.
  home.write(home.credentials(), json::serialize(json::object{{"url", "http://127.0.0.1:1"}, {"token", "qvt_bad"}}));
  // The file now holds a URL and a token that would both fail, so status 0 shows that each of the
  // two came from the environment.
  EXPECT_EQ(run(home, {"whoami"}, withToken(token)).status, 0);

  // The temporary Home has no credentials file, whereas the one in `home` would supply a URL. It
  // lives until the end of this full expression, so its folder exists for as long as the command
  // runs.
  auto noURL = run(Home(), {"whoami"}, {.input = "", .env = {{"QUORVEL_TOKEN", token}}});
  EXPECT_EQ(noURL.status, 2);
  EXPECT_NE(noURL.err.find("QUORVEL_URL"), std::string::npos) << noURL.err;

  auto bad = run(home, {"whoami"}, withToken("qvt_" + std::string(64, '0')));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("token refused (invalid, expired or revoked): run quorvel-deploy login"), std::string::npos)
      << bad.err;
}

TEST_F(Command, ListAndDelete) {
  Home home;
  auto [user, token] = userWithToken();
  auto empty = run(home, {"list"}, withToken(token));
  EXPECT_EQ(empty.status, 0) << empty.err;
  // No artifacts means no output at all, not even a heading or a notice, so a script can read the
  // lines as they are.
  EXPECT_EQ(empty.out, "");

  const std::string id = upload(token, "first-site");
  auto list = run(home, {"list"}, withToken(token));
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("first-site"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("http://" + id + ".quorvel.test"), std::string::npos) << list.out;

  auto asJSON = run(home, {"list", "--json"}, withToken(token));
  ASSERT_EQ(asJSON.status, 0) << asJSON.err;
  EXPECT_EQ(json::parse(asJSON.out).at("artifacts").as_array().at(0).at("id").as_string(), id);

  EXPECT_EQ(run(home, {"delete", id}, withToken(token)).status, 0);
  // Deleting is not idempotent for the caller: the second attempt reports the service's "artifact
  // not found" with status 1.
  auto again = run(home, {"delete", id}, withToken(token));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("artifact not found"), std::string::npos) << again.err;
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM artifacts WHERE owner_id = $1", {std::to_string(user.id)}), "0");
}

TEST_F(Command, UsageErrors) {
  Home home;
  // The cases share one home, and none of them may leave credentials in it: the last one, "list",
  // gets its status 2 from there being none.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"deploy"},
      {"--bogus", "dir"},
      {"versions"},
      {"rollback"},
      {"rollback", "id", "0"},
      {"rollback", "id", "two"},
      {"login"},
      {"login", "--url", "not-a-url"},
      {"deploy", (home.path() / "missing").string()},
      {"list"},  // not logged in
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    // A name and a password are supplied so that the login cases fail over their URL. With empty
    // input they would end with status 2 for the wrong reason.
    auto r = run(home, args, {.input = "u\np\n"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(r.err.empty());
    // Messages go to standard error alone, so a caller that captures the output never takes an
    // error for a result.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Command, NetworkErrorsAreRetriedThenReported) {
  Home home;
  // The test relies on nothing listening on this port when the command runs, so that each attempt
  // fails to connect.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(e2e::freePort());
  auto r = run(home, {"list"}, {.input = "", .env = {{"QUORVEL_URL", nowhere}, {"QUORVEL_TOKEN", "qvt_x"}}});
  EXPECT_EQ(r.status, 1);
  std::size_t retries = 0;
  // Counts the notices by searching on from just after the start of the last match. The first
  // attempt is not a retry, so four attempts give three notices.
  for (auto at = r.err.find("trying again"); at != std::string::npos; at = r.err.find("trying again", at + 1))
    ++retries;
  EXPECT_EQ(retries, 3u) << r.err;
  EXPECT_NE(r.err.find("quorvel-deploy: cannot reach " + nowhere), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(tried 4 times)"), std::string::npos) << r.err;
}

}  // namespace

// Runs the built quorvel-deploy as a user would: its own environment (a
// private HOME and XDG_CONFIG_HOME), input piped in, output captured.
//   cli_e2e::Home home;                         // temporary, removed at the end
//   auto r = cli_e2e::run(home, {"login", "--url", url}, {.input = "alice\nsecret\n"});
//   r.status, r.out, r.err
// QUORVEL_DEPLOY_BINARY (environment) chooses another build of the command.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {
class Service;
struct TestUser;
}  // namespace e2e

namespace cli_e2e {

// A temporary folder that is HOME and holds XDG_CONFIG_HOME (config/).
class Home {
 public:
  Home();
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path credentials() const { return path_ / "config" / "quorvel" / "credentials"; }
  // A folder below the home (created), and a file in it.
  std::filesystem::path folder(const std::string& name) const;
  void write(const std::filesystem::path& file, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct RunOptions {
  std::string input;  // standard input (a pipe, so not a terminal)
  // Added to the command's environment; std::nullopt leaves a variable out.
  std::map<std::string, std::optional<std::string>> env;
};

struct Result {
  int status = -1;  // exit status; 128+N for a signal
  std::string out, err;
  // The last line of standard output.
  std::string lastLine() const;
};

std::string binary();

// The service's URL as a user gives it to the command.
std::string serviceURL(const e2e::Service& svc);
// A new user and an API token made for it through the token route.
std::pair<e2e::TestUser, std::string> userWithToken(e2e::Service& svc, const std::string& username);
// Options that name the service and the token by the environment, as a CI job does.
RunOptions withToken(const e2e::Service& svc, const std::string& token);
std::string readFile(const std::filesystem::path& file);
Result run(const Home& home, const std::vector<std::string>& args, const RunOptions& options = {});
// Another program (argv[0] its path) in the same environment.
Result runProgram(const Home& home, std::vector<std::string> argv, const RunOptions& options = {});

// Runs the command on a pseudo-terminal (100 columns) that is its standard
// input, output and error: Result::out holds everything it showed there,
// with the terminal's echo of what was typed. Each reply of `dialogue` is
// typed (with a line feed) once its prompt has appeared.
using Dialogue = std::vector<std::pair<std::string, std::string>>;
Result runOnTerminal(const Home& home, const std::vector<std::string>& args, const Dialogue& dialogue,
                     const RunOptions& options = {});

}  // namespace cli_e2e

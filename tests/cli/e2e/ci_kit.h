// The CI kit's jobs run as their runners run them (ci_runner.py), with the
// built command on the PATH, against the test's service.
//   auto r = ci_kit::github(home, checkout, {{"url", url}, {"token", token}, {"name", "docs"}});
//   r.status, r.value.at("outputs"), r.err (the steps' output and standard error)
//   auto g = ci_kit::gitlab(home, "quorvel-deploy", checkout, {{"CI_COMMIT_BRANCH", "main"}, ...});
//   auto t = ci_kit::yaml(ci_kit::kGitlabTemplate);  // the file as JSON
#pragma once

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <string>

#include "command.h"

namespace ci_kit {

inline const std::filesystem::path kSource = QUORVEL_SOURCE_DIR;
inline const std::filesystem::path kAction = kSource / "ci/github/action.yml";
inline const std::filesystem::path kGitlabTemplate = kSource / "ci/gitlab/quorvel-deploy.gitlab-ci.yml";

struct Run {
  int status = -1;           // the runner's: 0 when its JSON was printed
  boost::json::value value;  // that JSON
  std::string err;
};

using Values = std::map<std::string, std::string>;

inline Run runner(const cli_e2e::Home& home, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", (kSource / "tests/cli/e2e/ci_runner.py").string()});
  const std::string bin = std::filesystem::path(cli_e2e::binary()).parent_path().string();
  const char* path = std::getenv("PATH");
  auto r = cli_e2e::runProgram(home, args, {.input = "", .env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}}});
  Run out{r.status, {}, r.err};
  boost::system::error_code ec;
  out.value = boost::json::parse(r.out, ec);
  if (ec) out.status = -1;
  return out;
}

inline Run github(const cli_e2e::Home& home, const std::filesystem::path& workdir, const Values& inputs) {
  std::vector<std::string> args{"github", kAction.string(), workdir.string()};
  for (const auto& [k, v] : inputs) args.push_back(k + "=" + v);
  return runner(home, args);
}

inline Run gitlab(const cli_e2e::Home& home, const std::string& job, const std::filesystem::path& workdir,
                  const Values& variables) {
  std::vector<std::string> args{"gitlab", kGitlabTemplate.string(), job, workdir.string()};
  for (const auto& [k, v] : variables) args.push_back(k + "=" + v);
  return runner(home, args);
}

inline boost::json::value yaml(const std::filesystem::path& file) {
  return runner(cli_e2e::Home(), {"yaml", file.string()}).value;
}

}  // namespace ci_kit

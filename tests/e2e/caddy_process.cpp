#include "caddy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <vector>

extern char** environ;

namespace e2e {

pid_t startCaddy(const std::string& binary, const std::string& config, const std::string& stateDir,
                 const std::string& logPath) {
  constexpr std::string_view kOwn[] = {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    bool own = false;
    for (auto var : kOwn) own = own || v.starts_with(var);
    if (!own) env.emplace_back(v);
  }
  for (auto var : kOwn) env.push_back(std::string(var) + stateDir);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {binary, "run", "--config", config, "--adapter", "caddyfile"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || devnull < 0) throw std::runtime_error("cannot open Caddy's log");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devnull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(devnull);
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

}  // namespace e2e

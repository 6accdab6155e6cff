/*
 * Starts the built command, or another program, as a child process for the end-to-end tests and
 * returns its output and exit status. run() puts the binary in front of the arguments, hands over
 * to runProgram(), which works through pipes, and records JSON output if asked to. runOnTerminal()
 * uses a pseudo-terminal instead and answers prompts as they appear. Both take their environment
 * from environmentFor(), which ties the child to a temporary Home, and both prepare argv and envp
 * before the fork, so the child has little left to do but execve.
 */
#include "command.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "harness.h"

extern char** environ;

namespace cli_e2e {

namespace fs = std::filesystem;

Home::Home() {
  // mkdtemp replaces the six X in place, so it needs a writable string, and the finished path is
  // read back from it.
  std::string tmpl = (fs::temp_directory_path() / "quorvel-cli-home-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

Home::~Home() {
  // The overload with an error code does not throw on a failed removal, which a destructor must
  // not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path Home::folder(const std::string& name) const {
  fs::create_directories(path_ / name);
  return path_ / name;
}

void Home::write(const fs::path& file, const std::string& content) const {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string Result::lastLine() const {
  // Works on a copy without the trailing newlines: "a\nb\n" gives "b", text with no newline inside
  // is returned whole, and empty output gives "".
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string serviceURL(const e2e::Service& svc) { return "http://127.0.0.1:" + std::to_string(svc.port()); }

std::pair<e2e::TestUser, std::string> userWithToken(e2e::Service& svc, const std::string& username) {
  // The token request goes through the same client that signed in, so it is made as that user. A
  // refusal throws, since no test could go on without the token.
  auto c = svc.client();
  auto u = svc.signIn(c, username);
  auto r = c.postJSON("/api/tokens", R"({"name":"ci"})");
  if (r.status != 201) throw std::runtime_error("token not created: " + r.body);
  return {u, std::string(boost::json::parse(r.body).at("secret").as_string())};
}

RunOptions withToken(const e2e::Service& svc, const std::string& token) {
  return {.input = "", .env = {{"QUORVEL_URL", serviceURL(svc)}, {"QUORVEL_TOKEN", token}}};
}

std::string binary() {
  // The environment overrides the path built in at compile time. An empty value counts as unset.
  if (const char* b = std::getenv("QUORVEL_DEPLOY_BINARY"); b && *b) return b;
  return QUORVEL_DEPLOY_BINARY;
}

namespace {

// The test's own environment minus what would point the command elsewhere,
// as strings for execve.
std::vector<std::string> environmentFor(const Home& home, const RunOptions& options) {
  // An empty optional means "leave this variable out". The map is filled in layers and the last
  // write wins: the test's own environment, then the home and the cleared QUORVEL variables, then
  // the options. That is how withToken() can set again what was cleared just before.
  std::map<std::string, std::optional<std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=' only, because values may contain more: "A=b=c" is the variable A
    // with the value "b=c".
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home.path().string();
  env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  env["QUORVEL_URL"] = std::nullopt;
  env["QUORVEL_TOKEN"] = std::nullopt;
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

// The result points into the given strings, so these must outlive it and stay unchanged until
// execve. The closing null pointer is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int exitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is reported as shells do it, 128 plus the signal's number: SIGKILL,
  // 9, gives 137. Such a status cannot be mistaken for the command's own 0, 1 or 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With QUORVEL_RECORD_DIR=<folder>, what a successful --json run printed is
// appended to <folder>/deploy-command.jsonl as one JSON line {"command", "out"}, for the check
// against docs/deploy-command.schema.json.
void recordJsonOutput(const std::vector<std::string>& args, const Result& r) {
  const char* dir = std::getenv("QUORVEL_RECORD_DIR");
  if (!dir || !*dir || r.status != 0 || std::find(args.begin(), args.end(), "--json") == args.end()) return;
  static const std::vector<std::string> kSubcommands{"deploy", "list", "versions", "rollback", "whoami"};
  // A folder alone is a deploy; `alias VERB` has a form per verb.
  const std::string command =
      args.size() > 1 && args[0] == "alias" ? "alias-" + args[1]
      : !args.empty() && std::find(kSubcommands.begin(), kSubcommands.end(), args[0]) != kSubcommands.end() ? args[0]
                                                                                                            : "deploy";
  const std::string line =
      boost::json::serialize(boost::json::object{{"command", command}, {"out", r.out}}) + "\n";
  const std::string file = std::string(dir) + "/deploy-command.jsonl";
  // O_APPEND puts each write at the current end of the file, so several test processes can record
  // into it without overwriting each other's lines. If it cannot be opened, the run goes
  // unrecorded and the test is not affected.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

Result run(const Home& home, const std::vector<std::string>& args, const RunOptions& options) {
  // The binary goes into a separate list because recordJsonOutput() expects the subcommand at
  // args[0].
  std::vector<std::string> argStrings{binary()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  Result r = runProgram(home, argStrings, options);
  recordJsonOutput(args, r);
  return r;
}

Result runProgram(const Home& home, std::vector<std::string> argStrings, const RunOptions& options) {
  std::vector<std::string> envStrings = environmentFor(home, options);
  // execve does not search the PATH, so the first string has to be a path to the program.
  const std::string exe = argStrings[0];
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipes' original descriptors out of the program. The copies made by
  // dup2 do not inherit the flag, so it gets just 0, 1 and 2. If it also held in[1], its own
  // standard input would never reach its end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input first: it is small, the pipe holds it.
  std::signal(SIGPIPE, SIG_IGN);
  (void)!::write(in[1], options.input.data(), options.input.size());
  ::close(in[1]);

  Result r;
  // Both pipes are watched together. Reading one to its end first could block for good while the
  // child waits for room in the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    // A command that hangs fails the test instead of holding the run.
    if (::poll(fds, 2, 120000) <= 0) {
      ::kill(pid, SIGKILL);
      // The limit of 120 seconds is for one wait without output, not for the whole run. What was
      // read so far is kept, and the status becomes 137.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Data can still be waiting when the other end has hung up, so a pipe is finished only when
      // read returns 0 or a real error. An interrupted read is simply tried again.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the closed pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  r.status = exitStatus(pid);
  return r;
}


// The replies come from the dialogue, so options.input is not used here, only its environment.
Result runOnTerminal(const Home& home, const std::vector<std::string>& args, const Dialogue& dialogue,
                     const RunOptions& options) {
  std::vector<std::string> envStrings = environmentFor(home, options);
  std::vector<std::string> argStrings{binary()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  const std::string exe = argStrings[0];
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  int master = -1;
  winsize size{24, 100, 0, 0};
  // The child gets the terminal as its standard input, output and error, so everything it prints,
  // with the echo of what is typed, lands in r.out and r.err stays empty.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  Result r;
  std::size_t next = 0, searchFrom = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the command closed the terminal
    r.out.append(buf, static_cast<std::size_t>(n));
    // Searches all the output so far, since a prompt may arrive split over two reads or together
    // with another. The search resumes behind the last answered prompt: "User name: " found at 0
    // moves it to 11, so the same text must appear again to be answered again.
    for (std::size_t at;
         next < dialogue.size() && (at = r.out.find(dialogue[next].first, searchFrom)) != std::string::npos; ++next) {
      // Sent only after the prompt was seen. A password typed ahead could be echoed before the
      // command has turned echo off.
      const std::string reply = dialogue[next].second + "\n";
      (void)!::write(master, reply.data(), reply.size());
      searchFrom = at + dialogue[next].first.size();
    }
  }
  ::close(master);
  r.status = exitStatus(pid);
  return r;
}

}  // namespace cli_e2e

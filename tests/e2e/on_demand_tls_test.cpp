// deploy/Caddyfile's on-demand block in front of the service, run by Caddy
// with its own local CA (`tls internal`) on loopback: a custom domain gets a
// certificate for its name at its first handshake and the artifact over
// TLS; a name the service does not answer for gets none, after one ask.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "caddy_process.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Rewrites the recipe's on-demand site for loopback, runs it in a real Caddy process in front of a
// running service and looks at the outcome with curl. The service has to be up first, as its port
// goes into both the ask URL and the upstream. The Caddy object then returns from its constructor
// once the port accepts connections and the local root certificate is on disk, which curl needs
// for its trust. What curl prints shows the client's side of a handshake, and the service's log
// shows the ask behind it.
constexpr const char* kCaddy = "/usr/bin/caddy";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t") + 1);
  return s;
}

// The recipe's global on_demand_tls block and its commented on-demand site,
// as a test runs them: the ask goes to the service on `servicePort`, the
// site listens on 127.0.0.1:`port` with Caddy's own CA, the upstream is the
// service. Everything else is the recipe's.
std::string onDemandCaddyfile(const std::string& recipe, int port, int servicePort) {
  const std::string service = "127.0.0.1:" + std::to_string(servicePort);
  std::string ask, site;
  bool inAsk = false, inSite = false;
  std::istringstream in(recipe);
  for (std::string line; std::getline(in, line);) {
    const std::string t = trimmed(line);
    // The flag is set before the copying below, so the opening line is copied too. The first line
    // that trims to "}" ends the block, so it must hold no nested block.
    if (t == "on_demand_tls {") inAsk = true;
    if (inAsk) {
      ask += t.starts_with("ask ") ? "\t\task http://" + service + "/tls/allowed\n" : line + "\n";
      if (t == "}") inAsk = false;
      continue;
    }
    if (t == "# on-demand:begin") {
      inSite = true;
      continue;
    }
    if (t == "# on-demand:end") inSite = false;
    if (!inSite) continue;
    if (!line.starts_with("#")) throw std::runtime_error("deploy/Caddyfile: on-demand line not commented: " + line);
    std::string l = line.substr(1);
    const std::string lt = trimmed(l);
    if (lt == "https:// {") l = "https://:" + std::to_string(port) + " {\n\tbind 127.0.0.1";
    else if (lt == "tls {") l = "\ttls internal {";
    else if (lt.starts_with("reverse_proxy ")) l = "\treverse_proxy " + service + " {";
    site += l + "\n";
  }
  if (ask.empty() || site.empty()) throw std::runtime_error("deploy/Caddyfile: no on-demand set-up");
  // With the admin endpoint off, two Caddy processes do not compete for its fixed port;
  // skip_install_trust keeps the test's root out of the system's trust store.
  return "{\n\tadmin off\n\tskip_install_trust\n" + ask + "}\n" + site;
}

bool acceptsConnections(int port) {
  try {
    e2e::RawConnection probe(port, 0ms);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class Caddy {
 public:
  Caddy(const std::string& caddyfile, int port) {
    char tmpl[] = "/tmp/quorvel-caddy-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before Caddy starts.
    std::ofstream(dir_ + "/Caddyfile") << caddyfile;
    const std::string config = dir_ + "/Caddyfile";
    pid_ = e2e::startCaddy(kCaddy, config, dir_, dir_ + "/caddy.log");
    for (const auto deadline = Clock::now() + 20s; !acceptsConnections(port) || !fs::exists(rootCertificate());) {
      int status = 0;
      // WNOHANG gives 0 while the child runs and its pid once it has ended, so a bad configuration
      // is reported with its log at once and not after the 20 seconds.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("caddy exited at start:\n" + log());
      }
      if (Clock::now() > deadline) throw std::runtime_error("caddy did not listen in time:\n" + log());
      std::this_thread::sleep_for(20ms);
    }
  }
  // The blocking wait comes before the directory is removed, so Caddy is no longer writing there,
  // and the log is printed while it still exists.
  ~Caddy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (::testing::Test::HasFailure()) std::cerr << "---- caddy log ----\n" << log() << "---- end of caddy log ----\n";
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Caddy(const Caddy&) = delete;
  Caddy& operator=(const Caddy&) = delete;

  std::string rootCertificate() const { return dir_ + "/caddy/pki/authorities/local/root.crt"; }
  // Gives an empty string when the log cannot be read, since it is called while an error message
  // is built and from the destructor, where a throw would end the test program.
  std::string log() const {
    try {
      return readFile(dir_ + "/caddy.log");
    } catch (const std::exception&) {
      return "";
    }
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

struct CurlResult {
  int exitCode = -1;
  std::string out;
};

// curl over TLS to `name` on 127.0.0.1:port, trusting only `ca`; `-w` adds
// the certificate's subject names after the body.
CurlResult curlTls(const std::string& ca, const std::string& name, int port) {
  const std::string p = std::to_string(port);
  // --resolve pins the name to loopback without DNS, while the handshake and the Host header still
  // carry the name. The name goes into the shell command unquoted, so it must be a plain host
  // name.
  const std::string cmd = "curl -sS --max-time 20 --cacert '" + ca + "' --resolve " + name + ":" + p +
                          ":127.0.0.1 https://" + name + ":" + p + "/ -w '\\n%{certs}' --no-progress-meter 2>&1";
  CurlResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(f);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const std::string kBoundary = "----tls-boundary-3a9e";

TEST(OnDemandTls, CustomDomainGetsItsCertificateAndUnknownNamesNone) {
  E2E_REQUIRE_ENV();
  if (::access(kCaddy, X_OK) != 0) GTEST_SKIP() << kCaddy << " is missing (Debian's caddy)";
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is missing";
  e2e::ServiceOptions opts;
  opts.env["DOMAIN_VERIFICATION"] = "none";
  opts.env["LOG_EVENTS"] = "on";
  e2e::Service svc(opts);
  auto c = svc.client();
  svc.signIn(c, "owner");
  auto made = c.post("/api/deploy?name=docs",
                     "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"index.html\"; filename=\"blob\"\r\n\r\n"
                     "docs home\r\n--" + kBoundary + "--\r\n",
                     {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(json::parse(made.body).at("artifact").at("id").as_string());
  ASSERT_EQ(c.postJSON("/api/artifacts/" + id + "/domains", R"({"domain": "docs.example.test"})").status, 201);

  const int port = e2e::freePort();
  const std::string recipe = readFile(e2e::sourceDir() + "/deploy/Caddyfile");
  // Declared after the service and so destroyed before it: the proxy stops first.
  Caddy caddy(onDemandCaddyfile(recipe, port, svc.port()), port);

  auto served = curlTls(caddy.rootCertificate(), "docs.example.test", port);
  EXPECT_EQ(served.exitCode, 0) << served.out;
  EXPECT_TRUE(served.out.starts_with("docs home")) << served.out;
  EXPECT_NE(served.out.find("DNS:docs.example.test"), std::string::npos) << served.out;

  // No certificate, so no handshake; the service was asked once and said no.
  auto refused = curlTls(caddy.rootCertificate(), "unknown.example.test", port);
  EXPECT_NE(refused.exitCode, 0) << refused.out;
  EXPECT_EQ(refused.out.find("docs home"), std::string::npos);
  const std::string line = "tls: no certificate for \"unknown.example.test\"";
  ASSERT_TRUE(svc.waitForLine(line, 10s));
  const auto messages = svc.messages();
  // Counted after the wait, since the line may reach the log later than curl's exit. Exactly one
  // match means one refused ask for the whole handshake.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.find(line) != std::string::npos; }),
            1);
}

}  // namespace

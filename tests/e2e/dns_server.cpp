/*
 * Runs dnsmasq as a child process and probes it over UDP. The constructor makes a private
 * directory and picks a port; start() then forks the child and polls it with dnsAnswers() until it
 * replies or exits. restart() keeps port and directory, so an address already handed out still
 * holds. A positive pid_ marks a child that stop() has yet to end and reap.
 */
#include "dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A TXT query for `name` (id 0x5151, recursion desired), as bytes.
std::string txtQuery(const std::string& name) {
  // The length is given because the header holds zero bytes, at which a plain C string would end.
  std::string q("\x51\x51\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::size_t start = 0;
  // A length byte goes before each label: "ready.check" becomes 5 "ready" 5 "check".
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // The zero byte ends the name; type 16 is TXT and class 1 is IN.
  q += std::string("\x00\x00\x10\x00\x01", 5);
  return q;
}

}  // namespace

bool dnsAnswers(int port, const std::string& name, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string q = txtQuery(name);
  bool answered = false;
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(q.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A DNS header is 12 bytes. The response code is not looked at, so a refusal counts as an
      // answer too.
      answered = n >= 12 && buf[0] == 0x51 && buf[1] == 0x51;
    }
  }
  ::close(fd);
  return answered;
}

bool DnsServer::available() { return ::access(kBinary, X_OK) == 0; }

DnsServer::DnsServer(std::vector<std::pair<std::string, std::string>> txt) : txt_(std::move(txt)) {
  char tmpl[] = "/tmp/quorvel-dns-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = freePort();
  start();
}

DnsServer::~DnsServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DnsServer::restart(std::vector<std::pair<std::string, std::string>> txt) {
  // stop() returns after the child has been reaped, so the new one can bind the same port.
  stop();
  txt_ = std::move(txt);
  start();
}

void DnsServer::start() {
  std::vector<std::string> args = {kBinary,
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--bind-interfaces",
                                   "--listen-address=127.0.0.1",
                                   "--port=" + std::to_string(port_),
                                   // Names under .test it has no record for do not exist.
                                   "--local=/test/",
                                   "--pid-file=" + dir_ + "/dnsmasq.pid",
                                   "--log-facility=" + dir_ + "/dnsmasq.log"};
  for (const auto& [name, value] : txt_) args.push_back("--txt-record=" + name + "," + value);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kBinary, argv.data());
    ::_exit(127);
  }
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    if (dnsAnswers(port_, "ready.check", std::chrono::milliseconds(100))) return;
    int status = 0;
    // A child that exited is reaped here, so pid_ is cleared to keep stop() from signalling that
    // number later.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("dnsmasq ended at start");
    }
  }
  throw std::runtime_error("dnsmasq did not answer within 10 s");
}

void DnsServer::stop() {
  // The guard matters beyond repeated calls: kill() with -1 would signal every process this user
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace e2e

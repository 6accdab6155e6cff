// A DNS server for tests: Debian's dnsmasq, unprivileged on a loopback port,
// answering only the TXT records it was started with: other names under
// "test" do not exist, and it asks nobody else. "Changing" a record
// restarts it with the new set; start() returns once it answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

class DnsServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/dnsmasq";
  static bool available();

  // Records as (name, value); empty: a server that knows no name.
  explicit DnsServer(std::vector<std::pair<std::string, std::string>> txt = {});
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  void restart(std::vector<std::pair<std::string, std::string>> txt);
  int port() const { return port_; }
  // "127.0.0.1:<port>", for DNS_SERVERS.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void start();
  void stop();

  std::vector<std::pair<std::string, std::string>> txt_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Whether a DNS server on 127.0.0.1:port answers a TXT query for `name`
// within `wait` (any answer, "no such name" included).
bool dnsAnswers(int port, const std::string& name, std::chrono::milliseconds wait);

}  // namespace e2e

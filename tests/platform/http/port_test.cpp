/*
 * Checks how a port is held for a server and how its number is written to a file. The reservation
 * is probed from outside with raw sockets: a connect, a plain bind, then a bind with SO_REUSEADDR.
 * The file is read back from a scratch folder named after the process id.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/http/port_file.h"
#include "platform/http/port_reservation.h"

namespace {

// Only prepares the socket and address; the caller binds or connects and closes the descriptor.
// SO_REUSEADDR has to be set here because bind looks at it.
int loopbackSocket(unsigned short port, bool reuse, sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return fd;
}

bool connects(unsigned short port) {
  sockaddr_in a;
  int fd = loopbackSocket(port, false, a);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The reserved port refuses connections and is given to no one else, yet
// a server that sets SO_REUSEADDR, as ours does, binds and listens on it.
TEST(PortReservation, HoldsAPortThatOnlyAServerMayTake) {
  auto r = http::PortReservation::reserve();
  ASSERT_TRUE(r) << r.error();
  const unsigned short port = r->port();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(connects(port));

  sockaddr_in a;
  // The plain bind is tried before the server listens, since afterwards it would fail whatever the
  // reservation did.
  int plain = loopbackSocket(port, false, a);
  EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "another program got the port";
  ::close(plain);

  int server = loopbackSocket(port, true, a);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(server, 4), 0);
  // No accept is needed: the kernel completes the handshake from the listen backlog.
  EXPECT_TRUE(connects(port));
  ::close(server);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PortFile, WritesThePortInOneStepAndReplacesAnOldFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("port-file-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "port";
  // Longer than either port text, so leftovers would show if the old content were not fully
  // replaced.
  std::ofstream(file) << "stale text that is longer than a port\n";
  ASSERT_TRUE(http::writePortFile(file.string(), 8080));
  EXPECT_EQ(slurp(file), "8080\n");
  ASSERT_TRUE(http::writePortFile(file.string(), 65535));
  EXPECT_EQ(slurp(file), "65535\n");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // The parent folder does not exist, so the write has to fail, and its message has to contain the
  // path.
  auto missing = http::writePortFile((dir / "no-such-folder" / "port").string(), 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos) << missing.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
